// Update set-up: options, package check, controller lookup, error records.
#include <regex>

#include "app/controller_table.h"
#include "tests/app/app_fixture.h"

using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

// Calls Init directly on a fresh FwUpdateProc. The package path is set beforehand, and
// command-line or harness mode is chosen per call.
class SetUpTest : public AppTest {
 protected:
  // Init of a command-line run with `args` and the package at pkgPath.
  Captured InitWith(Args args, bool commandLine = true) {
    // True means a command-line run; false means harness mode, where the run has no arguments.
    proc_.cmdLineMode = commandLine;
    return Capture([&] { result_ = proc_.Init(args.argc(), args.argv()); });
  }
  void UsePackage(const std::string& controller) {
    platform::ReleaseHeldFile();  // a new run: the previous run's package is let go
    temp_.Write("fw.pkg", PackageFor(controller));
    std::strcpy(proc_.pkgPath, temp_.Path("fw.pkg").c_str());
  }
  FwUpdateProc proc_;
  int result_ = -100;
};

// Row order matters because ctrlIndex is a row index into this table. The last row, "unknown", has
// type 0 and bus class 255.
TEST_F(SetUpTest, ControllerTableRows) {
  const struct {
    const char* name;
    std::uint32_t type, bus;
  } kRows[] = {{"DM1120", 1, 0},  {"DM1160", 2, 3},   {"DM2263XT", 6, 3},  {"DL1079", 4, 0},
               {"Edr1092", 5, 3}, {"DI9343", 7, 0},   {"ZO1102", 9, 0},    {"VUZ0902", 8, 0},
               {"DM5216", 10, 3}, {"DM5216F", 12, 3}, {"DA5220", 13, 3},   {"TK1202", 14, 3},
               {"TK1602", 15, 3}, {"DM1602", 16, 3},  {"ZO1102_F", 17, 0}, {"unknown", 0, 255}};
  // kRows must list exactly kControllerRows entries, in table order.
  for (int i = 0; i < kControllerRows; ++i) {
    EXPECT_STREQ(ControllerTable[i].name, kRows[i].name);
    EXPECT_EQ(ControllerTable[i].type, kRows[i].type);
    EXPECT_EQ(ControllerTable[i].busClass, kRows[i].bus);
  }
}

// Expected values of the option fields after Init, for the given command line.
struct OptionCase {
  const char* name;
  std::vector<const char*> args;
  int queryRevision, queryVersion, doUpdate, debug, waitSeconds;
};
class Options : public SetUpTest, public testing::WithParamInterface<OptionCase> {};

// Every case uses a valid TK1202 package, so Init must return 0 and only the option fields differ.
TEST_P(Options, Parse) {
  const OptionCase& k = GetParam();
  UsePackage("TK1202");
  InitWith(Args(k.args));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(proc_.queryRevision, k.queryRevision);
  EXPECT_EQ(proc_.queryVersion, k.queryVersion);
  EXPECT_EQ(proc_.doUpdate, k.doUpdate);
  EXPECT_EQ(proc_.debug, k.debug);
  EXPECT_EQ(proc_.waitSeconds, k.waitSeconds);
}

// The revision is always queried. -v adds the version query and turns off the update. -t reads a
// leading integer: a missing value keeps 0, text gives 0, a negative value is kept and huge values
// are capped. An option after -t is not taken as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    testing::Values(
        OptionCase{"versions and wait", {"zentrafw", "1", "fw.pkg", "-v", "-t", "30"}, 1, 1, 0, 0, 30},
        OptionCase{"-v at position 1 is read", {"zentrafw", "-v"}, 1, 1, 0, 0, 0},
        OptionCase{"-dbg at position 2 is read", {"zentrafw", "1", "-dbg"}, 1, 0, 1, 1, 0},
        OptionCase{"-t before the places", {"zentrafw", "-t", "7", "1", "fw.pkg"}, 1, 0, 1, 0, 7},
        OptionCase{"-t last keeps 0", {"zentrafw", "1", "fw.pkg", "-t"}, 1, 0, 1, 0, 0},
        OptionCase{"-t with text gives 0", {"zentrafw", "1", "fw.pkg", "-t", "abc"}, 1, 0, 1, 0, 0},
        OptionCase{"-t takes a leading number", {"zentrafw", "1", "fw.pkg", "-t", "12s"}, 1, 0, 1, 0, 12},
        OptionCase{"-t negative", {"zentrafw", "1", "fw.pkg", "-t", "-5"}, 1, 0, 1, 0, -5},
        OptionCase{"-t huge is capped",
                   {"zentrafw", "1", "fw.pkg", "-t", "99999999999"},
                   1,
                   0,
                   1,
                   0,
                   FwUpdateProc::kMaxWaitSeconds},
        OptionCase{"debug", {"zentrafw", "1", "fw.pkg", "-dbg"}, 1, 0, 1, 1, 0},
        OptionCase{
            "an option after -t is no number", {"zentrafw", "1", "fw.pkg", "-t", "-v"}, 1, 1, 0, 0, 0}),
    [](const testing::TestParamInfo<OptionCase>& info) {
      // Same cleaning as above: every byte that is not a letter or digit becomes '_' so gtest
      // accepts the name.
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Option names are case-sensitive. Upper-case forms make Init return 2 and print the usage on
// standard output.
TEST_F(SetUpTest, OptionsInTheWrongCaseAreRefused) {
  UsePackage("TK1202");
  for (const char* option : {"-V", "-DBG", "-T"}) {
    SCOPED_TRACE(option);
    const Captured c = InitWith({"zentrafw", "1", "fw.pkg", option});
    EXPECT_EQ(result_, 2);
    EXPECT_THAT(c.out, HasSubstr("Usage: zentrafw"));
  }
}

// 3600 is kept without a warning. Anything above it is cut to 3600 with a warning, including
// values that overflow an int. waitSeconds is reset first so each result comes from its own Init.
TEST_F(SetUpTest, WaitAboveTheMaximumIsCappedWithAWarning) {
  const struct {
    const char* value;
    bool capped;
  } kCases[] = {{"3600", false}, {"3601", true}, {"2147483647", true}, {"99999999999999999999", true}};
  UsePackage("TK1202");
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.value);
    proc_.waitSeconds = 0;
    const Captured c = InitWith({"zentrafw", "1", "fw.pkg", "-t", k.value});
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(proc_.waitSeconds, 3600);
    EXPECT_EQ(c.out.find("Warning: -t is limited to 3600 seconds.\n") != std::string::npos, k.capped)
        << c.out;
  }
}

// TK1202 is table row 11, of type 14. Without -dbg, only the type line is printed.
TEST_F(SetUpTest, ControllerTypeOfThePackage) {
  UsePackage("TK1202");
  Captured c = InitWith({"zentrafw", "1", "fw.pkg"});
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(c.out, "Ctrl type is 14.\n");
  EXPECT_EQ(proc_.ctrlIndex, 11u);
  EXPECT_STREQ(proc_.ctrlName, "TK1202");
}

TEST_F(SetUpTest, DebugNamesTheControllerAndThePackage) {
  UsePackage("TK1202");
  Captured c = InitWith({"zentrafw", "1", "fw.pkg", "-dbg"});
  EXPECT_EQ(c.out, "file: " + temp_.Path("fw.pkg") + "\nCtrl TK1202 is found.\n");
}

// The package's controller name is cut to six characters and matched against the table names'
// first six characters, taking the first matching row. So DM2263XT finds row 2, DM5216F finds
// DM5216's row 8, and ZO1102_F finds row 6. MAS090 matches nothing and gives 13.
TEST_F(SetUpTest, SixCharacterLookup) {
  const struct {
    const char* packageName;
    std::uint32_t row;
    const char* ctrlName;
  } kCases[] = {
      {"DM2263", 2, "DM2263"},    {"DM2263XT", 2, "DM2263"}, {"Edr1092", 4, "Edr109"},
      {"MAS090", 0xFF, "MAS090"}, {"VUZ0902", 7, "VUZ090"},  {"DM5216F", 8, "DM5216"},
      {"ZO1102_F", 6, "ZO1102"},  {"DM1120", 0, "DM1120"},   {"ZO1102", 6, "ZO1102"},
      {"DA5220", 10, "DA5220"},   {"DM1602", 13, "DM1602"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.packageName);
    // A fresh object per case, so ctrlIndex and ctrlName cannot carry over from an earlier case.
    proc_ = FwUpdateProc();
    UsePackage(k.packageName);
    Captured c = InitWith({"zentrafw", "1", "fw.pkg"});
    EXPECT_STREQ(proc_.ctrlName, k.ctrlName);
    // 0xFF marks a name with no row. Only the error code and the cut name are checked.
    if (k.row == 0xFF) {
      EXPECT_EQ(result_, 13);
      continue;
    }
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(proc_.ctrlIndex, k.row);
    EXPECT_EQ(c.out, "Ctrl type is " + std::to_string(ControllerTable[k.row].type) + ".\n");
  }
}

// An unknown controller gives 13, and both the controller name and the file are reported.
TEST_F(SetUpTest, UnknownController) {
  UsePackage("XY1234");
  Captured c = InitWith({"zentrafw", "1", "fw.pkg"});
  EXPECT_EQ(result_, 13);
  EXPECT_EQ(c.out, "Error:Update file error(XY1234 is not right).\nfile: " + temp_.Path("fw.pkg") +
                       " is not right.\n");
}

// A missing package gives 9.
TEST_F(SetUpTest, MissingPackage) {
  std::strcpy(proc_.pkgPath, temp_.Path("none.pkg").c_str());
  Captured c = InitWith({"zentrafw", "1", "fw.pkg"});
  EXPECT_EQ(result_, 9);
  EXPECT_EQ(c.out, "file: " + temp_.Path("none.pkg") + " is not exist.\n");
}

// Unreadable content also gives 13. The digit after "Error:" may be 1, 2 or 3, so a pattern is
// matched.
TEST_F(SetUpTest, UnusablePackage) {
  temp_.WriteText("fw.pkg", std::string(1000, 'z'));
  std::strcpy(proc_.pkgPath, temp_.Path("fw.pkg").c_str());
  Captured c = InitWith({"zentrafw", "1", "fw.pkg"});
  EXPECT_EQ(result_, 13);
  EXPECT_TRUE(std::regex_match(
      c.out, std::regex("Error:[123] Read Update file error\\.\nfile: .*fw\\.pkg is not right\\.\n")))
      << c.out;
}

// With no arguments at all in command-line mode, Init returns 2 and prints the usage.
TEST_F(SetUpTest, NoArgumentsAtAllPrintsTheUsage) {
  UsePackage("TK1202");
  proc_.cmdLineMode = 1;
  Captured c = Capture([&] { result_ = proc_.Init(0, nullptr); });
  EXPECT_EQ(result_, 2);
  EXPECT_THAT(c.out, HasSubstr("Usage: zentrafw [drive] [package] [options]\n"));
}

// Error records (and the harness set-up) belong to runs without arguments.
TEST_F(SetUpTest, ErrorRecordsOnlyInHarnessMode) {
  // An error record is a tab, a space and a number, then "FwUpdateProc::Init res:" with code 9 or
  // 13, a signed number and the rest of the line.
  const std::regex record("\t [0-9]+ FwUpdateProc::Init res: (9|13) -?[0-9]+ [^\n]*\n");
  struct Case {
    const char* name;
    std::string package;  // "" missing, "junk" unusable, else a controller
    int code;
  };
  // Each failure kind is run once in command-line mode and once in harness mode, with the same
  // result code expected both times.
  for (const Case& k :
       {Case{"missing", "", 9}, Case{"unusable", "junk", 13}, Case{"unknown", "XY1234", 13}}) {
    SCOPED_TRACE(k.name);
    platform::ReleaseHeldFile();  // a new run: the previous run's package is let go
    // The package is removed first, so the "missing" case has none and the other cases write
    // theirs anew.
    std::filesystem::remove(temp_.Path("fw.pkg"));
    if (k.package == "junk")
      temp_.WriteText("fw.pkg", std::string(100, 'z'));
    else if (!k.package.empty())
      temp_.Write("fw.pkg", PackageFor(k.package));

    proc_ = FwUpdateProc();
    std::strcpy(proc_.pkgPath, temp_.Path("fw.pkg").c_str());
    Captured commandLine = InitWith({"zentrafw", "1"}, true);
    EXPECT_EQ(result_, k.code);
    EXPECT_FALSE(std::regex_search(commandLine.out, record)) << commandLine.out;
    EXPECT_THAT(commandLine.out, Not(HasSubstr("init()")));

    // The client is a shared instance, so its state is reset before each harness initialisation.
    CxepCMPClient::Instance()->ResetForTest();
    proc_ = FwUpdateProc();
    std::strcpy(proc_.pkgPath, temp_.Path("fw.pkg").c_str());
    // Harness mode must add an error record and "Local mode", and it always names the package
    // file.
    Captured harness = InitWith({"zentrafw"}, false);
    EXPECT_EQ(result_, k.code);
    EXPECT_TRUE(std::regex_search(harness.out, record)) << harness.out;
    EXPECT_THAT(harness.out, HasSubstr("Local mode\n"));
    EXPECT_THAT(harness.out,
                HasSubstr("\nfile: " + temp_.Path("fw.pkg") + "\n"));  // always shown in harness mode
  }
}

// Harness mode prints the configuration path in the executable's folder. It prints no PowerCycle
// line when that file is absent, and it still finds the controller.
TEST_F(SetUpTest, HarnessModeReadsOptionsToo) {
  UsePackage("TK1202");
  Captured c = InitWith({"zentrafw"}, false);
  EXPECT_EQ(result_, 0);
  EXPECT_THAT(c.out, HasSubstr("strCfgPaths: " + ExeDir() + "ZentraFwConfig.json\nfile: "));
  EXPECT_THAT(c.out, Not(HasSubstr("PowerCycle:")));  // no configuration file next to the executable
  EXPECT_THAT(c.out, HasSubstr("Ctrl type is 14.\n"));
}

TEST_F(SetUpTest, ConfigurationFileShowsThePowerCycleValue) {
  UsePackage("TK1202");
  temp_.WriteText("bin/ZentraFwConfig.json", "{\"powercycle\": 1}");
  // The configuration file is present this time, so the PowerCycle line appears, and queryVersion
  // stays 0.
  Captured c = InitWith({"zentrafw"}, false);
  // Nothing loads the document into the client, so the value stays 0.
  EXPECT_THAT(c.out, HasSubstr("PowerCycle:0\n"));
  EXPECT_EQ(proc_.queryVersion, 0);
}

// An executable path without a directory leaves the log directory empty. Harness set-up then fails
// with 10, records it, and stops before the controller lookup.
TEST_F(SetUpTest, FailedHarnessInitialisationIsRecordedAtItsLine) {
  UsePackage("TK1202");
  platform::SetExecutablePathOverride("zentrafw");  // no directory: the log directory text is empty
  Captured c = InitWith({"zentrafw"}, false);
  EXPECT_EQ(result_, 10);
  EXPECT_THAT(c.out, HasSubstr("\t 392 FwUpdateProc::Init res: 10 "));
  EXPECT_THAT(c.out, Not(HasSubstr("Ctrl type")));
}

}  // namespace
}  // namespace zftest
