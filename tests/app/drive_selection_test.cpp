// Target drive selection from canned disk queries and operator answers.
#include "tests/app/app_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

// Each heading in the selection's output sits between two rules of 69 '=' characters, and the
// expected texts are built from this constant, so a change of width fails every listing check at
// once.
const std::string kRule(69, '=');

// The tests call SelectTargetDrive directly on a fresh FwUpdateProc. They see only the listing and
// the choice, fed by the fixture's canned device-id and model queries and its interactive
// override.
class DriveSelectionTest : public AppTest {
 protected:
  Captured Select() {
    // Capture collects what the call prints, and the lambda stores the return value in result_
    // because Capture's callable returns nothing.
    return Capture([&] { result_ = proc_.SelectTargetDrive(); });
  }
  FwUpdateProc proc_;
  // -100 is neither 0 nor -1, the results these tests expect, so a selection that never ran shows
  // as a mismatch.
  int result_ = -100;
};

TEST_F(DriveSelectionTest, ListingAndSingleMatch) {
  // With the fixture's default drives, PHYSICALDRIVE0 is "Samsung SSD 870" and PHYSICALDRIVE1 is
  // "QRN4T256B NVMe". Only the second model contains the target, so the selection picks it without
  // reading any answer.
  Captured c = Select();
  EXPECT_EQ(result_, 0);
  // driveId holds the number after PHYSICALDRIVE as text. Here that is "1" from PHYSICALDRIVE1,
  // not the bracketed position in the listing.
  EXPECT_STREQ(proc_.driveId, "1");
  EXPECT_EQ(c.out, "\n" + kRule + "\nAll Disk Drives:\n" + kRule +
                       "\n"
                       "[0] PHYSICALDRIVE0 - Model: Samsung SSD 870\n"
                       "[1] PHYSICALDRIVE1 - Model: QRN4T256B NVMe\n"
                       "\n" +
                       kRule + "\nTarget Model: QRN4T256B\n" + kRule +
                       "\n"
                       "Found 1 matching disk, auto-selecting PHYSICALDRIVE1\n");
  // The device-id query runs before the model query, and each runs exactly once.
  EXPECT_THAT(fakes_.runner.pipeCommands, ElementsAre(kDeviceIdQuery, kModelQuery));
}

// Each row gives the canned query outputs, what the operator types and the expected result.
// expectedLines are checked as substrings, so a row pins only the part of the output it is about.
struct MatchCase {
  const char* name;
  std::string deviceIds;
  std::string models;
  std::string answer;  // operator input, when asked
  int result;
  std::string driveId;
  std::vector<std::string> expectedLines;  // each must appear
};

class DriveSelectionCases : public DriveSelectionTest, public testing::WithParamInterface<MatchCase> {};

TEST_P(DriveSelectionCases, Select) {
  const MatchCase& k = GetParam();
  SetDrives(k.deviceIds, k.models);
  // An empty answer installs no input at all. Rows whose selection must not prompt leave it empty.
  if (!k.answer.empty()) Answer(k.answer);
  Captured c = Select();
  EXPECT_EQ(result_, k.result) << c.out;
  // driveId is compared only on success, because after a failure its content is not part of any
  // expectation.
  if (k.result == 0) {
    EXPECT_STREQ(proc_.driveId, k.driveId.c_str());
  }
  for (const std::string& line : k.expectedLines) EXPECT_THAT(c.out, HasSubstr(line));
}

// Of these three drives, the models on the next line match the target on 0 and 5 but not on 3.
// "qrn4t256b" matches ignoring case, and "Vendor QRN4T256B-X Rev2" matches as a substring. The
// prompt therefore offers index 0 for PHYSICALDRIVE0 and index 1 for PHYSICALDRIVE5.
const char kTwoTargets[] = "\\\\.\\PHYSICALDRIVE0\r\n\\\\.\\PHYSICALDRIVE3\r\n\\\\.\\PHYSICALDRIVE5\r\n";
const char kTwoTargetModels[] = "qrn4t256b\r\nSystem disk\r\nVendor QRN4T256B-X Rev2   \r\n";

// Drive numbers and models pair by line order, and an entry left over on either side is dropped.
// With three numbers and two models, drive 2 never appears. With one number and two models, the
// matching second model has no number, so nothing matches. Lines without digits after
// PHYSICALDRIVE add nothing. Leading blanks of a model are kept, while trailing blanks and "\r"
// are removed. " 0" is accepted, but "2", "-1", "a" and input that ends before a number all give
// -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveSelectionCases,
    testing::Values(
        MatchCase{"lower case model", "\\\\.\\PHYSICALDRIVE2\n", "qrn4t256b\n", "", 0, "2", {}},
        MatchCase{"mixed case inside a longer name",
                  "\\\\.\\PHYSICALDRIVE0\n\\\\.\\PHYSICALDRIVE1\n",
                  "Boot disk\nACME Qrn4T256b-NVMe 2TB\n",
                  "",
                  0,
                  "1",
                  {"[1] PHYSICALDRIVE1 - Model: ACME Qrn4T256b-NVMe 2TB\n"}},
        MatchCase{"multi-digit drive number",
                  "\\\\.\\PHYSICALDRIVE12\r\n",
                  "QRN4T256B\r\n",
                  "",
                  0,
                  "12",
                  {"[0] PHYSICALDRIVE12 - Model: QRN4T256B\n", "auto-selecting PHYSICALDRIVE12\n"}},
        MatchCase{"more numbers than models: the extra number is ignored",
                  "\\\\.\\PHYSICALDRIVE0\n\\\\.\\PHYSICALDRIVE1\n\\\\.\\PHYSICALDRIVE2\n",
                  "Other\nAnother\n",
                  "",
                  -1,
                  "",
                  {"[1] PHYSICALDRIVE1 - Model: Another\n\n",
                   "ERROR: No disk drive matching 'QRN4T256B' found!\n"}},
        MatchCase{"more models than numbers",
                  "\\\\.\\PHYSICALDRIVE4\n",
                  "Other\nQRN4T256B\n",
                  "",
                  -1,
                  "",
                  {"ERROR: No disk drive matching 'QRN4T256B' found!\n"}},
        MatchCase{"lines without a drive number add nothing",
                  "DeviceID\r\n--------\r\n\\\\.\\PHYSICALDRIVE\r\n\\\\.\\PHYSICALDRIVE7\r\n\r\n",
                  "\r\n  \r\nQRN4T256B\r\n",
                  "",
                  0,
                  "7",
                  {"[0] PHYSICALDRIVE7 - Model: QRN4T256B\n"}},
        MatchCase{"leading blanks of a model stay",
                  "\\\\.\\PHYSICALDRIVE1\n",
                  "   QRN4T256B  \r\n",
                  "",
                  0,
                  "1",
                  {"Model:    QRN4T256B\n"}},
        MatchCase{"no drives", "", "", "", -1, "", {"ERROR: No disk drive matching 'QRN4T256B' found!\n"}},
        MatchCase{"two matches, answer 1",
                  kTwoTargets,
                  kTwoTargetModels,
                  "1\n",
                  0,
                  "5",
                  {"Found 2 matching disks:\n  [0] PHYSICALDRIVE0\n  [1] PHYSICALDRIVE5\n"
                   "Please enter the index [0-1]: Selected: PHYSICALDRIVE5\n"}},
        MatchCase{"two matches, answer 0",
                  kTwoTargets,
                  kTwoTargetModels,
                  " 0\n",
                  0,
                  "0",
                  {"Selected: PHYSICALDRIVE0\n"}},
        MatchCase{"out of range",
                  kTwoTargets,
                  kTwoTargetModels,
                  "2\n",
                  -1,
                  "",
                  {"Please enter the index [0-1]: Invalid selection!\n"}},
        MatchCase{"negative", kTwoTargets, kTwoTargetModels, "-1\n", -1, "", {"Invalid selection!\n"}},
        MatchCase{"not a number", kTwoTargets, kTwoTargetModels, "a\n", -1, "", {"Invalid selection!\n"}},
        MatchCase{"end of input", kTwoTargets, kTwoTargetModels, " ", -1, "", {"Invalid selection!\n"}}),
    [](const testing::TestParamInfo<MatchCase>& info) {
      // Test names may hold only letters, digits and '_', so every other character becomes '_'.
      // For example, "two matches, answer 1" becomes "two_matches__answer_1". The cast to unsigned
      // char keeps isalnum defined for bytes above 127.
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(DriveSelectionTest, QueriesThatCannotStart) {
  // With no canned output left for either query, the listing is empty.
  fakes_.runner.output.clear();
  Captured c = Select();
  EXPECT_EQ(result_, -1);
  // An empty listing says so, and which disks are never listed.
  EXPECT_THAT(c.out,
              HasSubstr("All Disk Drives:\n" + kRule + "\n(no SATA or NVMe disk found" +
                        (platform::kUncountedDisks[0] ? std::string("; ") + platform::kUncountedDisks : "") +
                        ")\n\n" + kRule + "\nTarget Model: QRN4T256B\n"));
  EXPECT_THAT(c.out, HasSubstr("ERROR: No disk drive matching 'QRN4T256B' found!\n"));
}

TEST_F(DriveSelectionTest, LongLinesAreReadInPieces) {
  // A model line longer than the 4096-character read continues as the next
  // piece: both pieces are models.
  const std::string longModel = std::string(5000, 'x') + "QRN4T256B";
  // There are two drive numbers and a single 5009-character model line. Read in 4096-character
  // pieces, that line becomes two models. The first piece is only 'x', and the second ends in
  // "QRN4T256B", so the second piece pairs with PHYSICALDRIVE2 and selects "2".
  SetDrives("\\\\.\\PHYSICALDRIVE1\n\\\\.\\PHYSICALDRIVE2\n", longModel + "\n");
  Captured c = Select();
  EXPECT_EQ(result_, 0);
  EXPECT_STREQ(proc_.driveId, "2");
}

TEST_F(DriveSelectionTest, FailedSelectionEndsTheRunBeforeSetUp) {
  // This runs the whole program. The answer 9 lies outside [0-1], so the run ends with exit code 1
  // before any "Ctrl type" line is printed.
  Embed(PackageFor("TK1202"));
  SetDrives(kTwoTargets, kTwoTargetModels);
  Answer("9\n");
  Captured c = RunProgram({"zentrafw", "1"});
  EXPECT_THAT(c.out, HasSubstr("Invalid selection!\n"));
  EXPECT_THAT(c.out, Not(HasSubstr("Ctrl type")));
  EXPECT_EQ(exitCode_, 1);
}

}  // namespace
}  // namespace zftest

namespace zftest {
namespace {

// Choices without a prompt: --disk, --list, and no person at the keyboard.
struct ChoiceCase {
  const char* name;
  std::string disk;
  bool list;
  // Passed to SetInteractiveOverride: 1 means a person at the keyboard, 0 means nobody to ask.
  int interactive;
  int result;
  std::string driveId;
  std::string outPart;  // must appear on standard output
  // Compared whole, so "" requires that nothing was written to standard error.
  std::string err;      // standard error, whole
};

class DriveChoiceCases : public DriveSelectionTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(DriveChoiceCases, Choose) {
  const ChoiceCase& k = GetParam();
  SetDrives(kTwoTargets, kTwoTargetModels);
  SetInteractiveOverride(k.interactive);
  Answer("0\n");  // never read here: an answer would hide a prompt
  proc_.options.disk = k.disk;
  proc_.options.list = k.list;
  const Captured c = Select();
  EXPECT_EQ(result_, k.result) << c.out << c.err;
  // --list chooses no drive, so driveId is compared only for successful rows without it.
  if (k.result == 0 && !k.list) {
    EXPECT_STREQ(proc_.driveId, k.driveId.c_str());
  }
  EXPECT_THAT(c.out, HasSubstr(k.outPart));
  // Every row must settle the choice without asking, whatever the installed answer would have
  // given.
  EXPECT_THAT(c.out, Not(HasSubstr("Please enter the index")));
  EXPECT_EQ(c.err, k.err);
}

// --disk takes the PHYSICALDRIVE number: "5" selects drive 5, while "2" is refused even though
// PHYSICALDRIVE5 is listed at position [2]. A drive of another model is refused with its model
// named. Two matches with no terminal fail and name both drives. --list marks the target drives
// and returns 0, even when --disk is also given.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveChoiceCases,
    testing::Values(
        ChoiceCase{"disk names a matching drive", "5", false, 1, 0, "5",
                   "Selected with --disk: PHYSICALDRIVE5\n", ""},
        ChoiceCase{"disk without a person", "0", false, 0, 0, "0", "Selected with --disk: PHYSICALDRIVE0\n",
                   ""},
        ChoiceCase{"disk is the number, not the bracketed position", "2", false, 1, -1, "", "Target Model",
                   "ERROR: --disk 2 names no drive of the listing; nothing was written.\n"},
        ChoiceCase{"disk of another model", "3", false, 1, -1, "", "Target Model",
                   "ERROR: PHYSICALDRIVE3 (model: System disk) is not a 'QRN4T256B' drive; nothing was "
                   "written.\n"},
        ChoiceCase{"disk that is no number", "sdb", false, 1, -1, "", "Target Model",
                   "ERROR: --disk sdb names no drive of the listing; nothing was written.\n"},
        ChoiceCase{"a node that is no disk", "/nonexistent/node", false, 1, -1, "", "Target Model",
                   "ERROR: --disk /nonexistent/node names no drive of the listing; nothing was written.\n"},
        ChoiceCase{
            "two matches and nobody to ask", "", false, 0, -1, "", "Target Model",
            "ERROR: 2 disks match 'QRN4T256B' (PHYSICALDRIVE0, PHYSICALDRIVE5) and standard input is no "
            "terminal: choose one with --disk N; nothing was written.\n"},
        ChoiceCase{"list marks the matching drives", "", true, 0, 0, "",
                   "[0] PHYSICALDRIVE0 - Model: qrn4t256b   <== target model\n"
                   "[1] PHYSICALDRIVE3 - Model: System disk\n"
                   "[2] PHYSICALDRIVE5 - Model: Vendor QRN4T256B-X Rev2   <== target model\n",
                   ""},
        ChoiceCase{"list chooses nothing", "5", true, 1, 0, "",
                   "2 matching disks; nothing is updated with --list.\n", ""}),
    [](const testing::TestParamInfo<ChoiceCase>& info) {
      // The same renaming as in DriveSelectionCases: every character other than a letter or digit
      // becomes '_'.
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
}  // namespace zftest
