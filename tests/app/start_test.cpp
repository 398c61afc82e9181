// The entry point and the package source: "-h", the banner, the embedded
// package and its temporary file, the ".pkg" search next to the executable.
#include <regex>

#include "tests/app/app_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

// First line of the usage text. Besides marking plain help output, it must come right after the
// error line on standard error, so usage errors print the usage too.
const char kUsageFirstLine[] = "Usage: zentrafw [drive] [package] [options]\n";
// Last line of the usage text. These exit codes are what the tests read back through exitCode_: 0
// for help and good runs, 2 for usage errors, 1 for failed runs.
const char kUsageLastLine[] = "Exit codes: 0 success, 1 failure, 2 wrong command line.\n";

// The banner is framed by this rule of 69 '=' characters. Usage output must not contain it, so any
// output holding it shows that a run started.
const std::string kRule(69, '=');

// The usage text and nothing else.
bool IsUsageText(const std::string& text) {
  // All three checks must hold. A banner anywhere in the text fails the check even when the usage
  // lines are present.
  return text.starts_with(kUsageFirstLine) && text.ends_with(kUsageLastLine) &&
         text.find(kRule) == std::string::npos;
}

// Standard error up to the closing failure summary.
std::string ErrBeforeSummary(const std::string& err) { return err.substr(0, err.find("zentrafw: FAILED: ")); }

// Adds nothing to AppTest. It only groups these tests under one fixture name, sharing the fakes,
// the temp directory and the embedded-package helpers.
class StartTest : public AppTest {};

// What a command line may lead to. None but kRuns opens a drive, writes the
// temporary package or waits for a key.
enum class Outcome { kUsage, kUsageError, kRuns };

// One command line and what it must lead to. The name becomes the gtest case name after cleaning,
// and args becomes argv as given, including argv[0].
struct CommandLineCase {
  const char* name;
  std::vector<const char*> args;
  Outcome outcome;
  const char* errLine;  // first line on standard error for kUsageError
};

class CommandLineTest : public StartTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, NothingIsOpenedOrWrittenUnlessAnUpdateWasAskedFor) {
  const CommandLineCase& k = GetParam();
  Embed(PackageFor("TK1202"));
  UseStandIn();
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  bool tempWritten = false;
  // The temporary package is removed before the run ends, so its existence is sampled while a
  // piped command runs. The || keeps a true value through later pipe calls.
  fakes_.runner.onPipe = [&](const char*) {
    tempWritten = tempWritten || std::filesystem::exists(TempPackagePath());
  };
  // Captures standard output and standard error. The process exit code lands in exitCode_.
  const Captured c = RunProgram(Args(k.args));
  switch (k.outcome) {
    case Outcome::kUsage:
      EXPECT_TRUE(IsUsageText(c.out)) << c.out;
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(exitCode_, 0);
      break;
    case Outcome::kUsageError:
      EXPECT_EQ(c.out, "");
      // For example, {"zentrafw", "-V"} must start standard error with "zentrafw: unknown option:
      // -V\n" followed at once by "Usage: zentrafw ...".
      EXPECT_TRUE(c.err.starts_with(std::string("zentrafw: ") + k.errLine + "\n" + kUsageFirstLine)) << c.err;
      EXPECT_EQ(exitCode_, 2);
      break;
    case Outcome::kRuns:
      // rfind with position 0 is true only when the output starts with the rule followed by a
      // newline, that is, the banner's top line.
      EXPECT_EQ(c.out.rfind(kRule + "\n", 0), 0u) << c.out;  // the banner
      EXPECT_EQ(exitCode_, 0) << c.out << c.err;
      break;
  }
  // Help and usage errors must stop before any work: no drive open, no package update, no
  // temporary file at any time, no pause and no drive selection.
  if (k.outcome != Outcome::kRuns) {
    EXPECT_TRUE(devices_.opened.empty());
    EXPECT_EQ(g_standIn.packageUpdates, 0);
    EXPECT_FALSE(tempWritten);
    EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
    EXPECT_TRUE(fakes_.runner.shellCommands.empty());  // no pause
    EXPECT_TRUE(fakes_.runner.pipeCommands.empty());   // no drive selection
  }
}

// Help wins wherever "-h", "--help", "-help" or "/?" appears: after options, as argv[0], in -t's
// value place, or beside an unknown option. Option names are case-sensitive, and a third
// positional argument is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    testing::Values(
        CommandLineCase{"dash h", {"zentrafw", "-h"}, Outcome::kUsage, ""},
        CommandLineCase{"double dash help", {"zentrafw", "--help"}, Outcome::kUsage, ""},
        CommandLineCase{"dash help", {"zentrafw", "-help"}, Outcome::kUsage, ""},
        CommandLineCase{"slash question mark", {"zentrafw", "/?"}, Outcome::kUsage, ""},
        CommandLineCase{"help after options", {"zentrafw", "1", "fw.pkg", "-v", "-h"}, Outcome::kUsage, ""},
        CommandLineCase{"help as the program path", {"-h"}, Outcome::kUsage, ""},
        CommandLineCase{"help as the value place of -t", {"zentrafw", "-t", "-h", "30"}, Outcome::kUsage, ""},
        CommandLineCase{
            "help beside an unknown option", {"zentrafw", "-bogus", "--help"}, Outcome::kUsage, ""},
        CommandLineCase{"upper-case V", {"zentrafw", "-V"}, Outcome::kUsageError, "unknown option: -V"},
        CommandLineCase{"unknown option after the places",
                        {"zentrafw", "1", "x", "-bogus"},
                        Outcome::kUsageError,
                        "unknown option: -bogus"},
        CommandLineCase{"unknown option in the drive place",
                        {"zentrafw", "--h"},
                        Outcome::kUsageError,
                        "unknown option: --h"},
        CommandLineCase{"upper-case H", {"zentrafw", "-H"}, Outcome::kUsageError, "unknown option: -H"},
        CommandLineCase{"version is not ours to answer",
                        {"zentrafw", "-version"},
                        Outcome::kUsageError,
                        "unknown option: -version"},
        CommandLineCase{"unknown long option with a value",
                        {"zentrafw", "--drive=1"},
                        Outcome::kUsageError,
                        "unknown option: --drive=1"},
        CommandLineCase{"--disk without its value",
                        {"zentrafw", "--disk"},
                        Outcome::kUsageError,
                        "option --disk needs a value"},
        CommandLineCase{"--package without its value",
                        {"zentrafw", "-v", "--package"},
                        Outcome::kUsageError,
                        "option --package needs a value"},
        CommandLineCase{"a third place",
                        {"zentrafw", "1", "fw.pkg", "extra"},
                        Outcome::kUsageError,
                        "unexpected argument: extra"},
        CommandLineCase{"placeholders", {"zentrafw", "1", "x.pkg"}, Outcome::kRuns, ""},
        // On Windows an argument starting with "/" is an option.
        CommandLineCase{"a Linux node as placeholder",
                        {"zentrafw", "/dev/sdb", "firmware.pkg"},
                        platform::kSlashOptions ? Outcome::kUsageError : Outcome::kRuns,
                        platform::kSlashOptions ? "unknown option: /dev/sdb" : ""},
        CommandLineCase{"options before the places", {"zentrafw", "-dbg", "1", "x.pkg"}, Outcome::kRuns, ""},
        CommandLineCase{"no arguments but --no-pause", {"zentrafw", "--no-pause"}, Outcome::kRuns, ""}),
    [](const testing::TestParamInfo<CommandLineCase>& info) {
      // gtest case names may hold only letters, digits and '_', so every other byte becomes '_'.
      // For example, "--disk without its value" becomes "__disk_without_its_value".
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The final pause is a "pause" shell command. It runs only when the interactive override says a
// terminal is attached and --no-pause is absent, even when --no-pause stands in the drive place.
TEST_F(StartTest, TheFinalKeyWaitsOnlyForAPerson) {
  const struct {
    const char* name;
    std::vector<const char*> args;
    int interactive;
    bool pauses;
  } kCases[] = {
      {"terminal", {"zentrafw", "1", "x.pkg"}, 1, true},
      {"pipe", {"zentrafw", "1", "x.pkg"}, 0, false},
      {"terminal with --no-pause", {"zentrafw", "1", "x.pkg", "--no-pause"}, 1, false},
      {"--no-pause in the drive place", {"zentrafw", "--no-pause"}, 1, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Embed(PackageFor("TK1202"));
    UseStandIn();
    devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
    fakes_.runner.shellCommands.clear();
    // An override of 1 stands for a terminal, 0 for piped input.
    SetInteractiveOverride(k.interactive);
    RunProgram(Args(k.args));
    EXPECT_EQ(exitCode_, 0);
    // A pausing run records exactly one shell command; a non-pausing run records none.
    EXPECT_EQ(fakes_.runner.shellCommands.size(), k.pauses ? 1u : 0u);
  }
}

// -t takes the leading decimal digits and warns when text follows: "2.9" and "1e3" read as 2 and
// 1, "0x10" as 0. "-5" is a whole number, so it gives no warning. Values above 3600 add the cap
// warning after the parse warning.
TEST_F(StartTest, WaitWarningsSayWhatWasTaken) {
  const struct {
    const char* value;
    const char* warnings;
  } kCases[] = {
      {"30", ""},
      {"5x", "Warning: -t 5x read as 5 seconds.\n"},
      {"2.9", "Warning: -t 2.9 read as 2 seconds.\n"},
      {"1e3", "Warning: -t 1e3 read as 1 seconds.\n"},
      {"0x10", "Warning: -t 0x10 read as 0 seconds.\n"},
      {"abc", "Warning: -t abc read as 0 seconds.\n"},
      {"-5", ""},
      {"5000", "Warning: -t is limited to 3600 seconds.\n"},
      {"9000s", "Warning: -t 9000s read as 9000 seconds.\nWarning: -t is limited to 3600 seconds.\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.value);
    // The third argument turns slash options on or off; it is off here, so the parse is the same
    // on every platform.
    const CommandLine line = ParseCommandLine(4, Args({"zentrafw", "-v", "-t", k.value}).argv(), false);
    std::string warnings;
    for (const std::string& w : line.warnings) warnings += w + "\n";
    EXPECT_EQ(warnings, k.warnings);
    // -v comes before -t, and it must still be seen whatever -t's value was.
    EXPECT_TRUE(line.showVersions);
  }
}

// With slash options on, "/x" is an unknown option. With them off, "/dev/sdb" is a drive place,
// yet "/?" is still help.
TEST_F(StartTest, OnWindowsASlashStartsAnOption) {
  EXPECT_EQ(ParseCommandLine(2, Args({"zentrafw", "/x"}).argv(), true).kind, CommandLine::Kind::kUsageError);
  EXPECT_EQ(ParseCommandLine(2, Args({"zentrafw", "/dev/sdb"}).argv(), false).kind, CommandLine::Kind::kRun);
  EXPECT_EQ(ParseCommandLine(2, Args({"zentrafw", "/?"}).argv(), false).kind, CommandLine::Kind::kHelp);
}

// The embedded bytes go to the temporary path. They must exist there with identical content while
// drives are queried, and be gone by the pause.
TEST_F(StartTest, EmbeddedPackageIsWrittenForTheRunAndRemoved) {
  Embed(PackageFor("TK1202"));
  bool existedDuringQueries = false;
  bool existedAtPause = true;
  std::vector<std::uint8_t> written;
  // The file is reread at each piped command, so written holds its content as of the last one.
  fakes_.runner.onPipe = [&](const char*) {
    existedDuringQueries = std::filesystem::exists(TempPackagePath());
    std::ifstream in(TempPackagePath(), std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Starts true, so the check fails if no "pause" command ever runs.
  fakes_.runner.onShell = [&](const char* command) {
    if (std::string(command) == "pause") existedAtPause = std::filesystem::exists(TempPackagePath());
  };
  // A ".pkg" next to the executable is never looked at.
  temp_.Write("bin/other.pkg", PackageFor("DM1120"));
  // Only the drive place is given, so the package comes from the embedded data. The other.pkg
  // beside the executable must not be used.
  Captured c = RunProgram({"zentrafw", "1"});

  std::vector<std::string> lines = Lines(c.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], kRule);
  // After the fixed name text, the line ends in a date: a three-letter month, a space-padded day
  // and a four-digit year.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("zentrafw-v1\\.0\\.5_QX powered by vekto [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}")))
      << lines[1];
  EXPECT_EQ(lines[2], kRule);
  // Both the load line and the "Using" line must report the embedded size in bytes.
  const std::string size = std::to_string(embedded_.size());
  EXPECT_EQ(lines[3], "Loaded embedded firmware, size: " + size + " bytes");
  EXPECT_EQ(lines[4], "Using embedded .pkg, size: " + size + " bytes");
  EXPECT_THAT(c.out, Not(HasSubstr("find .pkg file")));
  EXPECT_TRUE(existedDuringQueries);
  EXPECT_EQ(written, embedded_);
  EXPECT_FALSE(existedAtPause);
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

// Each case fails at a different step: no drive matches, the controller is unknown, the drive
// cannot be opened, or Edr1092 has no command set. Every path still removes the temporary file
// before the pause and exits with 1.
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
    // An empty present list makes opening the drive fail.
    devices_.present =
        k.openable ? std::vector<std::string>{"\\\\.\\PHYSICALDRIVE1"} : std::vector<std::string>{};
    bool existedAtPause = true;
    // Starts true, so a run that never issues a shell command fails the check.
    fakes_.runner.onShell = [&](const char*) { existedAtPause = std::filesystem::exists(TempPackagePath()); };
    RunProgram({"zentrafw", "1"});
    EXPECT_FALSE(existedAtPause);
    EXPECT_EQ(exitCode_, 1);
  }
}

// The temporary directory points into a folder that does not exist, so creating the file fails.
// The run must stop after loading, before the "Using embedded" line and before any drive
// selection.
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

// The resource is reported as found but empty. The run prints the lock message and falls back to
// searching the executable's folder, where fw.pkg is found.
TEST_F(StartTest, EmptyEmbeddedPackageFallsBackToTheSearch) {
  platform::SetEmbeddedResourceOverride(true, {});
  temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_THAT(c.out, HasSubstr(kRule + "\nLockResource failed or size is 0\nfind .pkg file: " + ExeDir() +
                               "/fw.pkg\n"));
}

// Only a single regular file ending in ".pkg" lets the run go on. No file, two files, a directory
// named x.pkg, or names like fw.pkg.txt all stop it. With two files, both are listed before
// "Please keep only one pkg".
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
      {"none", {}, {}, "", "not find .pkg in BIN\n", false},
      {"one", {"fw.pkg"}, {}, "find .pkg file: BIN/fw.pkg\n", "", true},
      {"two", {"a.pkg", "b.pkg"}, {}, "find .pkg file: BIN/", "Please keep only one pkg\n", false},
      {"a directory named x.pkg", {}, {"x.pkg"}, "", "not find .pkg in BIN\n", false},
      {"a directory beside one file", {"fw.pkg"}, {"x.pkg"}, "find .pkg file: BIN/fw.pkg\n", "", true},
      {"other extensions", {"fw.bin", "fw.pkg.txt"}, {}, "", "not find .pkg in BIN\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a fresh directory, so files from earlier cases cannot be found. The
    // executable is placed in its bin folder.
    TempDir dir;
    std::filesystem::create_directories(dir.Path("bin"));
    const std::string bin = dir.Path("bin/");
    platform::SetExecutablePathOverride(bin + "zentrafw");
    for (const std::string& f : k.files) dir.Write("bin/" + f, PackageFor("TK1202"));
    for (const std::string& d : k.directories) std::filesystem::create_directories(dir.Path("bin/" + d));
    // Without an embedded package the search runs, after the "Embedded firmware not found"
    // warning.
    NoEmbeddedPackage();
    fakes_.runner.pipeCommands.clear();
    Captured c = RunProgram({"zentrafw", "1"});
    // BIN stands for the executable's folder text. A found path prints as that text, then '/',
    // then the file name.
    std::string expectedOut = std::regex_replace(k.expectedOut, std::regex("BIN"), bin);
    EXPECT_THAT(c.out, HasSubstr(kRule + "\nWarning: Embedded firmware not found\n" + expectedOut));
    // A search error must appear on standard error exactly when the case expects one.
    EXPECT_EQ(
        c.err.find("not find .pkg") != std::string::npos || c.err.find("Please keep") != std::string::npos,
        !k.expectedErr.empty());
    if (!k.expectedErr.empty()) {
      // The failure summary that follows is cut off, so only the search message is compared.
      EXPECT_EQ(ErrBeforeSummary(c.err), std::regex_replace(k.expectedErr, std::regex("BIN"), bin));
    }
    // A piped command means the drive selection started, that is, the search succeeded.
    EXPECT_EQ(!fakes_.runner.pipeCommands.empty(), k.proceeds);
    EXPECT_EQ(exitCode_, 1);  // no drive opens in these runs
    // The directory order is not fixed, so the two found lines are checked separately rather than
    // in sequence.
    if (std::string(k.name) == "two") {
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + bin + "/a.pkg\n"));
      EXPECT_THAT(c.out, HasSubstr("find .pkg file: " + bin + "/b.pkg\n"));
    }
  }
}

// With no separator in the executable path, the folder cannot be derived. The search reports that,
// and nothing reaches drive selection.
TEST_F(StartTest, ExecutablePathWithoutSeparator) {
  NoEmbeddedPackage();
  platform::SetExecutablePathOverride("zentrafw");
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_EQ(ErrBeforeSummary(c.err), "not find .pkg (the program's own folder is unknown)\n");
  EXPECT_TRUE(fakes_.runner.pipeCommands.empty());
}

// In harness mode a failed search still pauses. It prints neither "res:" error records nor the
// "TestFinished" text.
TEST_F(StartTest, SearchFailuresSkipTheEndOfRunReport) {
  NoEmbeddedPackage();
  Captured c = RunProgram({"zentrafw"});  // harness mode
  EXPECT_EQ(ErrBeforeSummary(c.err), "not find .pkg in " + ExeDir() + "\n");
  EXPECT_THAT(c.out, Not(HasSubstr("res:")));
  EXPECT_THAT(c.out, Not(HasSubstr("TestFinished")));
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

// With -dbg, set-up prints the path it reads. It must be the found file, and the controller named
// in that package must be recognised.
TEST_F(StartTest, FoundPackageIsTheOneTheSetUpReads) {
  NoEmbeddedPackage();
  temp_.Write("bin/fw.pkg", PackageFor("TK1202"));
  Captured c = RunProgram({"zentrafw", "1", "x", "-dbg"});
  EXPECT_THAT(c.out, HasSubstr("file: " + ExeDir() + "/fw.pkg\nCtrl TK1202 is found.\n"));
}

}  // namespace
}  // namespace zftest
