// The package files on a POSIX system: what lies at the temporary path, a
// package file that another file replaces between the two reads, and FIFOs
// and devices named like packages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "package/package_file.h"
#include "tests/app/app_fixture.h"

using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

class PackageFileTest : public AppTest {};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whatever lies at the temporary path, the run writes the package only into
// a file it has just created itself (mode 0600), never through someone
// else's file or a link; another user's file or a link makes it fail.
TEST_F(PackageFileTest, TemporaryFileIsAlwaysCreatedAfresh) {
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
TEST_F(PackageFileTest, UpdateReadsTheFileTheSetUpChecked) {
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
TEST_F(PackageFileTest, OnlyRegularFilesArePackages) {
  const struct {
    const char* name;
    bool withPackage;
    std::string expectedErr;
  } kCases[] = {
      {"a FIFO beside a package", true, ""},
      {"a device alone", false, "not find .pkg in BIN\n"},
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
    // Up to the closing summary (no drive opens in these runs).
    std::string expectedErr = k.expectedErr;
    if (expectedErr.find("BIN") != std::string::npos)
      expectedErr.replace(expectedErr.find("BIN"), 3, dir.Path("bin/"));
    EXPECT_EQ(c.err.substr(0, c.err.find("zentrafw: FAILED: ")), expectedErr);
    if (k.withPackage) {
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + dir.Path("bin/") + "/fw.pkg\n"));
    }
  }
}

// Only a regular file is a package: a FIFO or a device is refused at open,
// never waited on.
TEST_F(PackageFileTest, LoaderOpensOnlyRegularFiles) {
  const std::string fifo = temp_.Path("fifo.pkg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer end, so that even a blocking open would come back.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "gkpu", 4), 4);
  std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0, count = 0, value = 0;
    EXPECT_EQ(LoadPackageFile(path.c_str(), &buffer, &length, area.data(), &count, &value),
              kPackageOpenFailed);
    EXPECT_EQ(buffer, nullptr);
  }
  ::close(writer);
}

}  // namespace
}  // namespace zftest
