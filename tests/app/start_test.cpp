// The entry point and the package source: "-h", the banner, the embedded
// package and its temporary file, the ".pkg" search next to the executable.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whatever lies at the temporary path, the run writes the package only into
// a file it has just created itself (mode 0600), never through someone
// else's file or a link; another user's file or a link makes it fail.
TEST_F(StartTest, TemporaryFileIsAlwaysCreatedAfresh) {
  enum class Plant { kOwnStaleFile, kHardLink, kOtherUsersFile, kSymbolicLink };
  const struct {
    const char* name;
    Plant plant;
    bool proceeds;
  } kCases[] = {
      {"a stale file of our own, mode 0666", Plant::kOwnStaleFile, true},
      {"a hard link to another file of ours", Plant::kHardLink, true},
      {"a file of another user", Plant::kOtherUsersFile, false},
      {"a symbolic link", Plant::kSymbolicLink, false},
  };
  Embed(PackageFor("TK1202"));
  const std::string path = TempPackagePath();
  const std::string other = temp_.Path("other");
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path);
    temp_.WriteText("other", "not a package");
    switch (k.plant) {
      case Plant::kOwnStaleFile:
        temp_.WriteText("tmp/ssd_fw_temp.pkg", "stale");
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        break;
      case Plant::kHardLink:
        ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
        break;
      case Plant::kOtherUsersFile:
        temp_.WriteText("tmp/ssd_fw_temp.pkg", "theirs");
        if (::chown(path.c_str(), 65534, 65534) != 0) {
          std::filesystem::remove(path);
          continue;  // only root can give a file away
        }
        break;
      case Plant::kSymbolicLink:
        std::filesystem::create_symlink(other, path);
        break;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
    struct stat during {};
    fakes_.runner.pipeCommands.clear();
    fakes_.runner.onPipe = [&](const char*) { ::lstat(path.c_str(), &during); };

    Captured c = RunProgram({"zentrafw", "1"});

    EXPECT_EQ(c.out.find("Failed to create temp file\n") == std::string::npos, k.proceeds);
    EXPECT_EQ(!fakes_.runner.pipeCommands.empty(), k.proceeds);
    EXPECT_EQ(ReadText(other), "not a package");
    if (k.proceeds) {
      EXPECT_TRUE(S_ISREG(during.st_mode));
      EXPECT_EQ(during.st_mode & 07777, 0600u);
      struct stat otherFile {};
      ASSERT_EQ(::stat(other.c_str(), &otherFile), 0);
      EXPECT_NE(during.st_ino, otherFile.st_ino);
      EXPECT_EQ(during.st_nlink, 1u);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    } else {
      // Not ours: left as it was.
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      if (k.plant == Plant::kOtherUsersFile) {
        EXPECT_EQ(ReadText(path), "theirs");
      }
      std::filesystem::remove(path);
    }
  }
}

// The package is read twice, by the set-up and by the update; the second
// read sees the file the first one checked even when another file has taken
// its name in between.
TEST_F(StartTest, UpdateReadsTheFileTheSetUpChecked) {
  const struct {
    const char* name;
    bool embedded;
    bool removeOnly;
  } kCases[] = {
      {"temporary file renamed over", true, false},
      {"temporary file removed", true, true},
      {"package next to the executable renamed over", false, false},
  };
  UseStandIn();
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  temp_.Write("swap.pkg", PackageFor("DM1120"));
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string checked;
    if (k.embedded) {
      Embed(PackageFor("TK1202"));
      checked = TempPackagePath();
    } else {
      NoEmbeddedPackage();
      temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
      checked = ExeDir() + "/fw.pkg";
    }
    g_standIn = StandIn{};
    // Between the set-up's read and the update's read: the probe.
    g_standIn.onProbe = [&] {
      if (k.removeOnly) {
        std::filesystem::remove(checked);
      } else {
        std::filesystem::copy_file(temp_.Path("swap.pkg"), temp_.Path("swap2.pkg"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(temp_.Path("swap2.pkg"), checked);
      }
    };
    Captured c = RunProgram({"zentrafw", "1"});
    EXPECT_THAT(c.out, HasSubstr("Ctrl type is 14.\n"));
    EXPECT_EQ(g_standIn.loadCode, kPackageLoaded);
    EXPECT_EQ(g_standIn.loadedController, "TK1202");
    EXPECT_EQ(exitCode_, 0);
    std::filesystem::remove(ExeDir() + "fw.pkg");
    std::filesystem::remove(TempPackagePath());
  }
}

// Only regular files next to the executable count as packages: a FIFO or a
// device named "*.pkg" would block the run in open.
TEST_F(StartTest, OnlyRegularFilesArePackages) {
  const struct {
    const char* name;
    bool withPackage;
    std::string expectedErr;
  } kCases[] = {
      {"a FIFO beside a package", true, ""},
      {"a device alone", false, "not find .pkg\n"},
  };
  NoEmbeddedPackage();
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::filesystem::create_directories(dir.Path("bin"));
    platform::SetExecutablePathOverride(dir.Path("bin/zentrafw"));
    if (k.withPackage) {
      dir.Write("bin/fw.pkg", PackageFor("TK1202"));
      ASSERT_EQ(::mkfifo(dir.Path("bin/x.pkg").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/null", dir.Path("bin/x.pkg"));
    }
    Captured c = RunProgram({"zentrafw", "1"});
    EXPECT_THAT(c.out, Not(HasSubstr("x.pkg")));
    EXPECT_EQ(c.err, k.expectedErr);
    if (k.withPackage) {
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + dir.Path("bin/") + "/fw.pkg\n"));
    }
  }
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
