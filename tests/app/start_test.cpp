// The entry point and the package source: "-h", the banner, the embedded
// package and its temporary file, the ".pkg" search next to the executable.
#include <regex>

#include "tests/app/app_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

const char kUsage[] =
    "Usage: ./zentrafw device [file_name.pkg]\n"
    "     example for update on linux:  ./zentrafw /dev/sdb firmware.pkg\n"
    "     example for update on windows:  ./zentrafw.exe 1 firmware.pkg\n"
    "     example for showing fwversion:  ./zentrafw.exe 1 firmware.pkg -v\n"
    "     example for sleep 30s after updating:  ./zentrafw.exe 1 firmware.pkg -t 30\n"
    "     attention: the order of param must be the same as example's!\n"
    ".\n\n";

const std::string kRule(69, '=');

class StartTest : public AppTest {};

TEST_F(StartTest, UsageAnywhereOnTheCommandLine) {
  const std::vector<Args> cases = {
      {"zentrafw", "-h"},
      {"zentrafw", "1", "fw.pkg", "-v", "-h"},
      {"-h"},  // even as the program path
      {"zentrafw", "-t", "-h", "30"},
  };
  for (Args args : cases) {
    fakes_.runner.shellCommands.clear();
    Captured c = RunProgram(args);
    EXPECT_EQ(c.out, kUsage);
    EXPECT_EQ(exitCode_, 0);
    EXPECT_TRUE(fakes_.runner.shellCommands.empty());  // no pause
    EXPECT_TRUE(fakes_.runner.pipeCommands.empty());   // no drive selection
  }
}

TEST_F(StartTest, OnlyExactDashH) {
  for (const char* notUsage : {"-H", "--h", "-help", "h"}) {
    NoEmbeddedPackage();
    fakes_.runner.shellCommands.clear();
    Captured c = RunProgram({"zentrafw", notUsage});
    EXPECT_EQ(c.out.rfind(kRule + "\n", 0), 0u) << notUsage;  // the banner: a normal run
    EXPECT_THAT(c.out, Not(HasSubstr("Usage:")));
    EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
    EXPECT_EQ(exitCode_, 1);
  }
}

TEST_F(StartTest, EmbeddedPackageIsWrittenForTheRunAndRemoved) {
  Embed(PackageFor("TK1202"));
  bool existedDuringQueries = false;
  bool existedAtPause = true;
  std::vector<std::uint8_t> written;
  fakes_.runner.onPipe = [&](const char*) {
    existedDuringQueries = std::filesystem::exists(TempPackagePath());
    std::ifstream in(TempPackagePath(), std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  fakes_.runner.onShell = [&](const char* command) {
    if (std::string(command) == "pause") existedAtPause = std::filesystem::exists(TempPackagePath());
  };
  // A ".pkg" next to the executable is never looked at.
  temp_.Write("bin/other.pkg", PackageFor("DM1120"));
  Captured c = RunProgram({"zentrafw", "1"});

  std::vector<std::string> lines = Lines(c.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], kRule);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("zentrafw-v1\\.0\\.5_QX powered by vekto [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}")))
      << lines[1];
  EXPECT_EQ(lines[2], kRule);
  const std::string size = std::to_string(embedded_.size());
  EXPECT_EQ(lines[3], "Loaded embedded firmware, size: " + size + " bytes");
  EXPECT_EQ(lines[4], "Using embedded .pkg, size: " + size + " bytes");
  EXPECT_THAT(c.out, Not(HasSubstr("find .pkg file")));
  EXPECT_TRUE(existedDuringQueries);
  EXPECT_EQ(written, embedded_);
  EXPECT_FALSE(existedAtPause);
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

TEST_F(StartTest, TemporaryFileIsGoneAtPauseOnEveryPath) {
  struct Case {
    const char* name;
    std::string deviceIds, models;
    std::string controller;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"no matching drive", "\\\\.\\PHYSICALDRIVE0\n", "Other disk\n", "TK1202", true},
      {"unknown controller", "\\\\.\\PHYSICALDRIVE1\n", "QRN4T256B\n", "XX9999", true},
      {"drive cannot be opened", "\\\\.\\PHYSICALDRIVE1\n", "QRN4T256B\n", "TK1202", false},
      {"no command set", "\\\\.\\PHYSICALDRIVE1\n", "QRN4T256B\n", "Edr1092", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetDrives(k.deviceIds, k.models);
    Embed(PackageFor(k.controller));
    devices_.present =
        k.openable ? std::vector<std::string>{"\\\\.\\PHYSICALDRIVE1"} : std::vector<std::string>{};
    bool existedAtPause = true;
    fakes_.runner.onShell = [&](const char*) { existedAtPause = std::filesystem::exists(TempPackagePath()); };
    RunProgram({"zentrafw", "1"});
    EXPECT_FALSE(existedAtPause);
    EXPECT_EQ(exitCode_, 1);
  }
}

TEST_F(StartTest, TemporaryFileCannotBeCreated) {
  Embed(PackageFor("TK1202"));
  platform::SetTempDirectoryOverride(temp_.Path("missing/"));
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_THAT(c.out, HasSubstr("Loaded embedded firmware, size: "));
  EXPECT_THAT(c.out, HasSubstr("Failed to create temp file\n"));
  EXPECT_THAT(c.out, Not(HasSubstr("Using embedded")));
  EXPECT_TRUE(fakes_.runner.pipeCommands.empty());  // no drive selection
  EXPECT_EQ(exitCode_, 1);
}

TEST_F(StartTest, EmptyEmbeddedPackageFallsBackToTheSearch) {
  platform::SetEmbeddedResourceOverride(true, {});
  temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_THAT(c.out, HasSubstr(kRule + "\nLockResource failed or size is 0\nfind .pkg file: " + ExeDir() +
                               "/fw.pkg\n"));
}

TEST_F(StartTest, SearchNextToTheExecutable) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::string expectedOut;  // after the banner and the warning
    std::string expectedErr;
    bool proceeds;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, "", "not find .pkg\n", false},
      {"one", {"fw.pkg"}, {}, "find .pkg file: BIN/fw.pkg\n", "", true},
      {"two", {"a.pkg", "b.pkg"}, {}, "find .pkg file: BIN/", "Please keep only one pkg\n", false},
      {"a directory named x.pkg", {}, {"x.pkg"}, "", "not find .pkg\n", false},
      {"a directory beside one file", {"fw.pkg"}, {"x.pkg"}, "find .pkg file: BIN/fw.pkg\n", "", true},
      {"other extensions", {"fw.bin", "fw.pkg.txt"}, {}, "", "not find .pkg\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::filesystem::create_directories(dir.Path("bin"));
    const std::string bin = dir.Path("bin/");
    platform::SetExecutablePathOverride(bin + "zentrafw");
    for (const std::string& f : k.files) dir.Write("bin/" + f, PackageFor("TK1202"));
    for (const std::string& d : k.directories) std::filesystem::create_directories(dir.Path("bin/" + d));
    NoEmbeddedPackage();
    fakes_.runner.pipeCommands.clear();
    Captured c = RunProgram({"zentrafw", "1"});
    std::string expectedOut = std::regex_replace(k.expectedOut, std::regex("BIN"), bin);
    EXPECT_THAT(c.out, HasSubstr(kRule + "\nWarning: Embedded firmware not found\n" + expectedOut));
    EXPECT_EQ(
        c.err.find("not find .pkg") != std::string::npos || c.err.find("Please keep") != std::string::npos,
        !k.expectedErr.empty());
    if (!k.expectedErr.empty()) {
      EXPECT_EQ(c.err, k.expectedErr);
    }
    EXPECT_EQ(!fakes_.runner.pipeCommands.empty(), k.proceeds);
    EXPECT_EQ(exitCode_, 1);  // no drive opens in these runs
    if (std::string(k.name) == "two") {
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + bin + "/a.pkg\n"));
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + bin + "/b.pkg\n"));
    }
  }
}

TEST_F(StartTest, ExecutablePathWithoutSeparator) {
  NoEmbeddedPackage();
  platform::SetExecutablePathOverride("zentrafw");
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_EQ(c.err, "not find .pkg\n");
  EXPECT_TRUE(fakes_.runner.pipeCommands.empty());
}

TEST_F(StartTest, SearchFailuresSkipTheEndOfRunReport) {
  NoEmbeddedPackage();
  Captured c = RunProgram({"zentrafw"});  // harness mode
  EXPECT_EQ(c.err, "not find .pkg\n");
  EXPECT_THAT(c.out, Not(HasSubstr("res:")));
  EXPECT_THAT(c.out, Not(HasSubstr("TestFinished")));
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

TEST_F(StartTest, FoundPackageIsTheOneTheSetUpReads) {
  NoEmbeddedPackage();
  temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
  Captured c = RunProgram({"zentrafw", "1", "x", "-dbg"});
  EXPECT_THAT(c.out, HasSubstr("file: " + ExeDir() + "/fw.pkg\nCtrl TK1202 is found.\n"));
}

}  // namespace
}  // namespace zftest
