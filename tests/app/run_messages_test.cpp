// What a person at the keyboard is told: why a package cannot be used (with
// its path), the package named with --package, the listing of --list, the
// temporary file's path and reason, and the closing summary of a failure.
#include <sys/stat.h>

#include "tests/app/app_fixture.h"

using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

const std::string kRule(69, '=');
// A failed run ends its standard error with one line starting with this prefix, while a successful
// run writes no standard error at all.
const char kSummary[] = "zentrafw: FAILED: ";

class RunMessagesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    UseStandIn();
    devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  }
};

// A package file that is damaged in one way.
struct VerdictCase {
  const char* name;
  // The bytes are built when the test runs, not when the table is instantiated.
  std::function<std::vector<std::uint8_t>()> bytes;
  std::string verdict;  // after "is not usable: "
};

std::vector<std::uint8_t> GoodPackage() { return PackageFor("TK1202"); }

class PackageVerdicts : public RunMessagesTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(PackageVerdicts, TheRunSaysWhyWithThePath) {
  const VerdictCase& k = GetParam();
  NoEmbeddedPackage();
  temp_.Write("fw.pkg", k.bytes());
  const std::string path = temp_.Path("fw.pkg");
  // Nothing is embedded and --package names the damaged file. The run stops before any device open
  // or update: it prints the old "not right" lines on standard output and gives the reason twice
  // on standard error, once after "Error:" and once in the summary.
  const Captured c = RunProgram({"zentrafw", "--package", path.c_str()});
  EXPECT_EQ(exitCode_, 1);
  EXPECT_EQ(g_standIn.packageUpdates, 0);
  EXPECT_TRUE(devices_.opened.empty());
  EXPECT_THAT(c.out, HasSubstr("Read Update file error.\nfile: " + path + " is not right.\n"));
  EXPECT_THAT(c.err, HasSubstr("Error: package " + path + " is not usable: " + k.verdict));
  EXPECT_THAT(c.err,
              HasSubstr(std::string(kSummary) + "the package " + path + " is not usable: " + k.verdict));
}

// A package enciphered with an 8-byte key other than the default gets the same verdict as all
// zeros. Cutting the package to 1000 bytes names both sizes, and appending 8 bytes names the size
// plus 8. Flipping bit 0x40 of the third byte from the end fails the XOR check.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageVerdicts,
    testing::Values(VerdictCase{"empty", [] { return std::vector<std::uint8_t>(); }, "the file is empty"},
                    VerdictCase{"zeros", [] { return std::vector<std::uint8_t>(4096, 0); },
                                "bad magic: wrong key or not a package"},
                    VerdictCase{"wrong key",
                                [] {
                                  PackageDefinition d;
                                  EntryDefinition e;
                                  e.ctrlName = "TK1202";
                                  e.flashNames = "F";
                                  e.versionNames = {"V"};
                                  e.sections[0].data = std::vector<std::uint8_t>(256, 1);
                                  d.entries.push_back(e);
                                  const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                                  return BuildPackageFile(d, key);
                                },
                                "bad magic: wrong key or not a package"},
                    VerdictCase{"truncated",
                                [] {
                                  std::vector<std::uint8_t> b = GoodPackage();
                                  b.resize(1000);
                                  return b;
                                },
                                "truncated at 1000 bytes (the header announces " +
                                    std::to_string(GoodPackage().size()) + ")"},
                    VerdictCase{
                        "bytes appended",
                        [] {
                          std::vector<std::uint8_t> b = GoodPackage();
                          b.resize(b.size() + 8, 0);
                          return b;
                        },
                        std::to_string(GoodPackage().size() + 8) + " bytes, but the header announces " +
                            std::to_string(GoodPackage().size()) + " (bytes added after the package)"},
                    VerdictCase{"one byte changed",
                                [] {
                                  std::vector<std::uint8_t> b = GoodPackage();
                                  b[b.size() - 3] ^= 0x40;
                                  return b;
                                },
                                "XOR check failed: the XOR of all"}),
    [](const testing::TestParamInfo<VerdictCase>& info) {
      // The same renaming as in the other suites: every character other than a letter or digit
      // becomes '_'.
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(RunMessagesTest, NamedPackageReplacesTheEmbeddedOne) {
  Embed(PackageFor("TK1202"));
  temp_.Write("other.pkg", PackageFor("DA5220"));
  const std::string path = temp_.Path("other.pkg");
  const Captured c = RunProgram({"zentrafw", "1", "x.pkg", "--package", path.c_str()});
  EXPECT_EQ(exitCode_, 0) << c.out << c.err;
  EXPECT_THAT(c.out, HasSubstr(kRule + "\nUsing package " + path + "\n"));
  EXPECT_THAT(c.out, Not(HasSubstr("embedded")));
  EXPECT_EQ(g_standIn.loadedController, "DA5220");
  EXPECT_EQ(g_standIn.packagePath, path);
  EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
  EXPECT_TRUE(std::filesystem::exists(path));  // the person's file stays
}

TEST_F(RunMessagesTest, MissingNamedPackage) {
  const std::string path = temp_.Path("absent.pkg");
  const Captured c = RunProgram({"zentrafw", "--package", path.c_str()});
  EXPECT_EQ(exitCode_, 1);
  EXPECT_THAT(c.out, HasSubstr("file: " + path + " is not exist.\n"));
  EXPECT_THAT(c.err, HasSubstr(std::string(kSummary) + "the package file " + path + " does not exist"));
  EXPECT_TRUE(devices_.opened.empty());
}

// One case each for an embedded package, a --package file and a .pkg beside the program. In every
// case --list shows the package and the marked drives, and opens no device, runs no update and
// writes no temporary file.
TEST_F(RunMessagesTest, ListShowsDrivesAndPackageAndWritesNothing) {
  const struct {
    const char* name;
    bool embedded;
    bool named;
    std::string packageLine;
    int exitCode;
  } kCases[] = {
      {"embedded", true, false, "Package: built into the program (", 0},
      {"named", false, true, "Package: NAMED\nController: DA5220, 1 entry\n  entry 0: controller DA5220", 0},
      {"beside the program", false, false, "Package: BIN/", 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Each case starts with an empty bin directory, so the fw.pkg written for the "beside the
    // program" case cannot leak into another case.
    std::filesystem::remove_all(temp_.Path("bin"));
    std::filesystem::create_directories(temp_.Path("bin"));
    if (k.embedded)
      Embed(PackageFor("TK1202"));
    else
      NoEmbeddedPackage();
    temp_.Write("named.pkg", PackageFor("DA5220"));
    if (!k.embedded && !k.named) temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
    const std::string named = temp_.Path("named.pkg");
    const Captured c = k.named ? RunProgram({"zentrafw", "--list", "--package", named.c_str()})
                               : RunProgram({"zentrafw", "--list"});
    EXPECT_EQ(exitCode_, k.exitCode) << c.out << c.err;
    std::string expected = k.packageLine;
    // "NAMED" becomes the named package's path and "BIN/" becomes the executable's directory,
    // paths known only at run time. 5 and 4 are the lengths of those two markers.
    if (expected.find("NAMED") != std::string::npos) expected.replace(expected.find("NAMED"), 5, named);
    if (expected.find("BIN/") != std::string::npos) expected.replace(expected.find("BIN/"), 4, ExeDir());
    EXPECT_THAT(c.out, HasSubstr(expected));
    EXPECT_THAT(c.out, HasSubstr("[1] PHYSICALDRIVE1 - Model: QRN4T256B NVMe   <== target model\n"));
    EXPECT_TRUE(devices_.opened.empty());
    EXPECT_EQ(g_standIn.packageUpdates, 0);
    EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
  }
}

TEST_F(RunMessagesTest, ListWithoutAnyPackage) {
  NoEmbeddedPackage();
  const Captured c = RunProgram({"zentrafw", "--list"});
  EXPECT_EQ(exitCode_, 0);
  EXPECT_THAT(c.out, HasSubstr("Package: none (none is built in, and none lies beside the program)\n"));
  // With no package anywhere, --list still exits with 0, and the only error line is the search
  // message naming the executable's directory.
  EXPECT_EQ(c.err, "not find .pkg in " + ExeDir() + "\n");
}

TEST_F(RunMessagesTest, TemporaryFileFailureNamesThePathAndTheReason) {
  Embed(PackageFor("TK1202"));
  const std::string missing = temp_.Path("no-such-dir/");
  // Pointing the temporary folder at a directory that does not exist makes the temporary package
  // impossible to create.
  platform::SetTempDirectoryOverride(missing);
  const Captured c = RunProgram({"zentrafw", "1", "x.pkg"});
  // The fixture's folder is restored right after the run, so the checks and TearDown see it again.
  platform::SetTempDirectoryOverride(temp_.Path("tmp/"));
  EXPECT_EQ(exitCode_, 1);
  EXPECT_THAT(c.out, HasSubstr("Failed to create temp file\n"));
  // The system's reason in its own words (Windows names a missing folder
  // differently).
  EXPECT_THAT(c.err, HasSubstr("Failed to create temp file " + missing + "ssd_fw_temp.pkg: "));
  EXPECT_THAT(c.err, HasSubstr(". The temporary folder comes from " + std::string(platform::kTempDirectorySource) +
                               ".\n"));
  EXPECT_TRUE(devices_.opened.empty());
}

TEST_F(RunMessagesTest, AFailedUpdateEndsWithOneLineNamingTheCode) {
  Embed(PackageFor("TK1202"));
  g_standIn.updateResult = 5;
  const Captured c = RunProgram({"zentrafw", "1", "x.pkg"});
  EXPECT_EQ(exitCode_, 1);
  EXPECT_THAT(c.out, HasSubstr("update fw to 1 errcode=5\n"));
  EXPECT_TRUE(
      c.err.ends_with(std::string(kSummary) +
                      "the firmware update of drive 1 failed (errcode=5, the update procedure's result). "
                      "Codes are explained under \"Result codes\" in the README.\n"))
      << c.err;
}

TEST_F(RunMessagesTest, ASuccessPrintsNoSummary) {
  Embed(PackageFor("TK1202"));
  const Captured c = RunProgram({"zentrafw", "1", "x.pkg"});
  EXPECT_EQ(exitCode_, 0);
  // Standard error is compared whole: a success writes nothing there, not even a summary.
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace zftest
