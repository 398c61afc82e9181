// The DM1120 family's package procedure end to end against simulated
// drives: both write paths of every controller type on the transports it
// uses, the section order, the build number, the revision record, entry
// selection, and every failure path by injected faults.
#include <algorithm>
#include <cctype>
#include <tuple>

#include "tests/family1120/family1120_fixture.h"

namespace dm1120_test {
namespace {

// Runs CPrivateCmd1120::UpdateFromPackage end to end against one simulated drive per test. A test
// builds entries with FamilyEntry, edits them, writes them to a package in the fixture's directory
// and runs the update with stdout captured. It then checks the return code, the exact console
// text, the image after a power cycle, and what the personality recorded: the sections, the
// revision records, the section order and the sleep time. The parameter tables cover each write
// path by controller type and transport, the build rule for the DM2263XT second section, when a
// revision is recorded, what entry selection accepts, and each failure line with its return code.
// Failures are arranged through simulator faults, personality settings, identity changes or edits
// to the entry before the package is written.
struct PathCase {
  std::uint8_t type;
  std::uint8_t kind;
  std::uint8_t standardPath;
};
// For example, {6, IF_NVME_IRST, 0} gets a name that ends in "_vendor".
std::string PathCaseName(const testing::TestParamInfo<PathCase>& info) {
  return std::string(NameOf(info.param.type)) + "_" + KindName(info.param.kind) +
         (info.param.standardPath ? "_standard" : "_vendor");
}

class PackagePathTest : public Dm1120Test, public testing::WithParamInterface<PathCase> {};

TEST_P(PackagePathTest, WritesEverySectionAndRecordsTheRevision) {
  const PathCase p = GetParam();
  // The drive offers only the case's transport, so the package run has to use that interface kind.
  sim::Drive& drive = AddDrive(p.type, {TransportOf(p.kind)});
  Open(p.kind, p.type);
  const auto image = MainImage(p.type);
  EntryDefinition entry = FamilyEntry(p.type, image, p.standardPath);
  // All three sections are filled. The SPI code starts with "DMSP", which is how SectionOrder
  // tells it from main code on the NVMe code write.
  entry.sections[1].data = SecondCode();
  entry.sections[2].data = SpiCode();

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  // A full update prints each step at 10, 40, 50, 80 and 100 percent.
  EXPECT_EQ(c.out, kProgressAll);
  // Miniport and bridge commit the standard download for the next reset.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  EXPECT_EQ(Personality().RecordedRevision(), kNewRevision);
  EXPECT_EQ(Personality().Identity().version, kNewVersion);

  // The other sections arrive as the writes carry them: the request write
  // in whole sectors (on the storage interface in whole chunks of the NVMe
  // type), the NVMe code write in whole dwords.
  const bool chunks = p.type == 2 && p.kind == IF_NVME_STORAGE;
  const std::size_t unit = p.type == 6 ? 4 : 512;
  // For example, the 40000-byte second code becomes 65536 bytes in 32 KiB chunks and 40448 bytes
  // in sectors (79 × 512). It stays 40000 bytes in dwords.
  EXPECT_EQ(Personality().SecondCode(), PaddedTo(SecondCode(), chunks ? 32768 : unit));
  // The 20000-byte SPI code becomes 32768 bytes in 16 KiB chunks and 20480 bytes in sectors (40 ×
  // 512). It stays 20000 bytes in dwords.
  EXPECT_EQ(Personality().SpiCode(), PaddedTo(SpiCode(), chunks ? 16384 : unit));

  // Standard path: the main code goes once, through the standard download,
  // and the SATA type keeps the revision its firmware brings. Vendor path:
  // DM2263XT writes 0, 1, 2; the others 2, 1, 0.
  std::vector<int> order;
  // On the standard path SectionOrder sees only 2 and 1, since the main code does not go through
  // the vendor writes.
  if (p.standardPath)
    order = {2, 1};
  else if (p.type == 6)
    order = {0, 1, 2};
  else
    order = {2, 1, 0};
  EXPECT_EQ(SectionOrder(), order);
  // A revision record is written once on every path except the type 1 standard path.
  EXPECT_EQ(Personality().RevisionRecords(), p.type == 1 && p.standardPath ? 0 : 1);
  // The simulator counts 5000 ms of sleep for type 1 on the standard path, 3000 ms for DM2263XT on
  // the vendor path, and none otherwise.
  std::uint64_t slept = 0;
  if (p.type == 1 && p.standardPath) slept = 5000;
  if (p.type == 6 && !p.standardPath) slept = 3000;
  EXPECT_EQ(sim_.SleptMs(), slept);
  // Only the fixture's handle is left open after the update.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Fifteen cases. Type 1 runs on ATA and SAT with both paths; types 2 and 6 run on a spread of NVMe
// kinds.
INSTANTIATE_TEST_SUITE_P(Transports, PackagePathTest,
                         testing::Values(PathCase{1, IF_ATA, 1}, PathCase{1, IF_SAT, 1},
                                         PathCase{1, IF_ATA, 0}, PathCase{1, IF_SAT, 0},
                                         PathCase{2, IF_NVME_STORAGE, 1}, PathCase{2, IF_NVME_MINIPORT, 1},
                                         PathCase{2, IF_NVME_IRST, 1}, PathCase{2, IF_NVME_STORAGE, 0},
                                         PathCase{2, IF_NVME_BRIDGE, 0}, PathCase{2, IF_NVME_IRST, 0},
                                         PathCase{6, IF_NVME_STORAGE, 1}, PathCase{6, IF_NVME_BRIDGE, 1},
                                         PathCase{6, IF_NVME_MINIPORT, 0}, PathCase{6, IF_NVME_IRST, 0},
                                         PathCase{6, IF_NVME_STORAGE, 0}),
                         PathCaseName);

TEST_F(Dm1120Test, StandardPathWithoutMainCodeWritesTheOtherSections) {
  sim::Drive& drive = AddDrive(2, {sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, 2);
  const auto before = drive.RunningImage();
  // The standard path with an empty main section and only a 512-byte SPI code.
  EntryDefinition entry = FamilyEntry(2, {}, 1);
  entry.sections[2].data = SpiCode(512);
  const Captured c = UpdateFromPackage(WritePackage({entry}));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressAll);
  // Only the SPI section is written, and nothing is activated, so the old image keeps running.
  EXPECT_EQ(SectionOrder(), std::vector<int>{2});
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(drive.ActivationCount(), 0);
}

// ---------------------------------------------------------------------------
// Build number: the DM2263XT takes the second code part from build 501 on
// ---------------------------------------------------------------------------

struct BuildCase {
  const char* buildText;
  bool takesSecondCode;
};

// Each build text is tried on both paths, vendor (0) and standard (1).
class BuildNumberTest : public Dm1120Test,
                        public testing::WithParamInterface<std::tuple<BuildCase, std::uint8_t>> {};

TEST_P(BuildNumberTest, SecondCodeFollowsTheBuild) {
  // Named, not a structured binding: clang 14 cannot capture one in a lambda.
  const BuildCase& b = std::get<0>(GetParam());
  const std::uint8_t standardPath = std::get<1>(GetParam());
  AddDrive(6, {sim::Transport::kIrst});
  // The build text is changed before Open, so the update reads the new identity.
  ChangeIdentity([&](sim::Dm1120Identity& id) { id.buildText = b.buildText; });
  Open(IF_NVME_IRST, 6);
  EntryDefinition entry = FamilyEntry(6, MainImage(6), standardPath);
  entry.sections[1].data = SecondCode();
  entry.sections[2].data = SpiCode();

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressAll);
  // The expected order is built from the path, then section 1 is removed when the build does not
  // take it. For example, SVN500 on the standard path expects {2}.
  std::vector<int> order = standardPath ? std::vector<int>{2, 1} : std::vector<int>{0, 1, 2};
  if (!b.takesSecondCode) order.erase(std::find(order.begin(), order.end(), 1));
  EXPECT_EQ(SectionOrder(), order);
  // The personality holds second code only when the build took it.
  EXPECT_EQ(Personality().SecondCode().empty(), !b.takesSecondCode);
}

// The second section is taken for SVN501, SVN0000612 and SVN99999999. It is not taken for SVN500,
// for a text without SVN, for SVN with no digits, or for B-SVN-700.
INSTANTIATE_TEST_SUITE_P(
    Builds, BuildNumberTest,
    testing::Combine(testing::Values(BuildCase{"SVN500", false}, BuildCase{"SVN501", true},
                                     BuildCase{"SVN0000612", true}, BuildCase{"NOBUILD", false},
                                     BuildCase{"SVN", false}, BuildCase{"B-SVN-700", false},
                                     BuildCase{"SVN99999999", true}),
                     testing::Values(0, 1)),
    [](const auto& info) {
      // Characters that are not letters or digits become '_' so the name is a valid test name;
      // "B-SVN-700" becomes "B_SVN_700_vendor".
      std::string name = std::get<0>(info.param).buildText;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + (std::get<1>(info.param) ? "_standard" : "_vendor");
    });

// ---------------------------------------------------------------------------
// The revision record
// ---------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::uint8_t type;
  std::uint8_t kind;
  std::uint8_t standardPath;
  const char* runningVersion;
  const char* driveRevision;
  const char* newFwRever;
  bool records;
};

class RevisionRecordTest : public Dm1120Test, public testing::WithParamInterface<RecordCase> {};

TEST_P(RevisionRecordTest, RecordsOnlyWhereTheFamilyNeedsIt) {
  const RecordCase& r = GetParam();
  // The image brings its own revision; a record replaces it.
  sim::Drive& drive = AddDrive(r.type, {TransportOf(r.kind)}, [&](sim::DriveConfig& c) {
    // The running image carries the case's version and revision, so the drive starts from them.
    c.runningImage = sim::MakeDm1120Image(6000, NameOf(r.type), r.runningVersion, r.driveRevision, 3);
  });
  Open(r.kind, r.type);
  // The package image carries revision IMGREV03, so the revision after the update shows whether a
  // record replaced it.
  EntryDefinition entry =
      FamilyEntry(r.type, MainImage(r.type, 9000, kNewVersion, "IMGREV03"), r.standardPath);
  // Listing only the running version keeps the entry fitting the drive.
  entry.versionNames = {r.runningVersion};
  entry.newFwRever = r.newFwRever;
  if (r.type == 1 && r.runningVersion[1] >= '4') entry.flashNames = kFirmwareName;

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressAll);
  EXPECT_EQ(Personality().RevisionRecords(), r.records ? 1 : 0);
  // A record leaves the entry's newFwRever; without one the drive shows the image's IMGREV03.
  EXPECT_EQ(drive.FirmwareRevision(), r.records ? std::string(r.newFwRever) : "IMGREV03");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RevisionRecordTest,
    testing::Values(
        RecordCase{"DM1120_vendor_2_0", 1, IF_ATA, 0, "V2.0.0.0", kOldRevision, kNewRevision, false},
        RecordCase{"DM1120_vendor_2_1", 1, IF_SAT, 0, "V2.1.0.0", kOldRevision, kNewRevision, true},
        RecordCase{"DM1120_vendor_3_0", 1, IF_ATA, 0, "V3.0.0.0", kOldRevision, kNewRevision, true},
        RecordCase{"DM1120_vendor_1_9", 1, IF_ATA, 0, "V1.9.0.0", kOldRevision, kNewRevision, false},
        RecordCase{"DM1120_standard_3_0", 1, IF_ATA, 1, "V3.0.0.0", kOldRevision, kNewRevision, false},
        RecordCase{"DM1160_changed", 2, IF_NVME_STORAGE, 1, "V2.1.0.0", kOldRevision, kNewRevision, true},
        // The current revision padded with blanks is the same revision.
        RecordCase{"DM1160_same_padded", 2, IF_NVME_BRIDGE, 0, "V2.1.0.0", "RV9", "RV9     ", false},
        RecordCase{"DM2263_same", 6, IF_NVME_IRST, 0, "V2.1.0.0", kOldRevision, kOldRevision, false},
        RecordCase{"DM2263_changed", 6, IF_NVME_STORAGE, 1, "V2.1.0.0", kOldRevision, kNewRevision, true}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Entry selection
// ---------------------------------------------------------------------------

struct SelectCase {
  const char* name;
  std::uint8_t type;
  // Called on the entry that FamilyEntry builds.
  std::function<void(EntryDefinition&)> change;  // applied to the entry
  // Applied to the drive's identity before Open.
  std::function<void(sim::Dm1120Identity&)> drive;
  // Passed to the package header.
  std::uint32_t headerValue;
  bool fits;
};

class SelectionTest : public Dm1120Test, public testing::WithParamInterface<SelectCase> {};

TEST_P(SelectionTest, TakesOnlyAnEntryBuiltForTheDrive) {
  const SelectCase& s = GetParam();
  // Type 1 is tried over ATA and the NVMe types over the storage interface.
  const std::uint8_t kind = s.type == 1 ? IF_ATA : IF_NVME_STORAGE;
  sim::Drive& drive = AddDrive(s.type, {TransportOf(kind)});
  if (s.drive) ChangeIdentity(s.drive);
  Open(kind, s.type);
  const auto before = drive.RunningImage();
  // Every selection case uses the standard path.
  EntryDefinition entry = FamilyEntry(s.type, MainImage(s.type), 1);
  if (s.change) s.change(entry);

  const Captured c = UpdateFromPackage(WritePackage({entry}, s.headerValue));

  if (s.fits) {
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, kProgressAll);
  } else {
    // A rejected package returns 8 after the 40% step and writes no code, so the old image keeps
    // running.
    EXPECT_EQ(c.result, 8);
    EXPECT_THAT(c.out,
                testing::StartsWith("update progress: 10%\rupdate progress: 40%\nError: 8 update file can "
                                    "not update current fw(Current fname="));
    EXPECT_EQ(drive.RunningImage(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SelectionTest,
    testing::Values(
        SelectCase{"Fits", 2, {}, {}, 0, true},
        SelectCase{
            "VersionIgnoresCase", 2, [](EntryDefinition& e) { e.versionNames = {"v2.1.0.0"}; }, {}, 0, true},
        SelectCase{"VersionNotListed",
                   2,
                   [](EntryDefinition& e) {
                     e.versionNames = {"V2.0.0.0", "V2.1.0.1"};
                   },
                   {},
                   0,
                   false},
        SelectCase{"VersionBeyondCount",
                   2,
                   [](EntryDefinition& e) {
                     e.versionNames = {"V2.0.0.0", "V2.1.0.0"};
                     e.versionNameCount = 1;
                   },
                   {},
                   0,
                   false},
        SelectCase{"NameIsCaseSensitive",
                   2,
                   [](EntryDefinition& e) { e.flashNames = "simfw-dm11-b47"; },
                   {},
                   0,
                   false},
        SelectCase{"NameMustBeWhole",
                   6,
                   [](EntryDefinition& e) { e.flashNames = "SIMFW-DM11-B47,X"; },
                   {},
                   0,
                   false},
        // The SATA type names its firmware only from version 4 on.
        SelectCase{
            "SataBefore4IgnoresName", 1, [](EntryDefinition& e) { e.flashNames = "OTHER"; }, {}, 0, true},
        SelectCase{"Sata4ChecksName", 1,
                   [](EntryDefinition& e) {
                     // From version 4 on the name takes part, so "OTHER" no longer fits the
                     // drive's firmware name.
                     e.flashNames = "OTHER";
                     e.versionNames = {"V4.0.0.0"};
                   },
                   [](sim::Dm1120Identity& id) { id.version = "V4.0.0.0"; }, 0, false},
        SelectCase{"Sata4Name", 1, [](EntryDefinition& e) { e.versionNames = {"V4.0.0.0"}; },
                   [](sim::Dm1120Identity& id) { id.version = "V4.0.0.0"; }, 0, true},
        SelectCase{"FamilyTag", 2, [](EntryDefinition& e) { e.ctrlName = "DM1120"; }, {}, 0, false},
        SelectCase{"DM2263NeedsWholeTag", 6, [](EntryDefinition& e) { e.ctrlName = "DM2263"; }, {}, 0, false},
        SelectCase{"FlashId", 2, [](EntryDefinition& e) { e.flashIdText = "983C98B37673"; }, {}, 0, false},
        SelectCase{"ChipCount", 2, [](EntryDefinition& e) { e.chipCount = 8; }, {}, 0, false},
        SelectCase{"SpiFlag", 6, [](EntryDefinition& e) { e.haveSpi = 1; }, {}, 0, false},
        SelectCase{"DriveSpiFlag", 6, [](EntryDefinition& e) { e.haveSpi = 1; },
                   [](sim::Dm1120Identity& id) { id.spiFlag = 1; }, 0, true},
        // A header value lets the flash ID alone decide.
        SelectCase{"HeaderValueIgnoresChips",
                   2,
                   [](EntryDefinition& e) {
                     // With a header value, chip count and SPI flag don't matter; the IDs agree,
                     // so it fits.
                     e.chipCount = 8;
                     e.haveSpi = 1;
                   },
                   {},
                   1,
                   true},
        SelectCase{"HeaderValueStillNeedsId",
                   2,
                   [](EntryDefinition& e) { e.flashIdText = "983C98B37673"; },
                   {},
                   1,
                   false},
        // Unused slots before the first chip: 0 and FFFFFFFFh.
        SelectCase{
            "IdFromFirstUsedSlot", 2, {}, [](sim::Dm1120Identity& id) { id.firstUsedSlot = 5; }, 0, true},
        SelectCase{"TypeOneShortFlashParams",
                   1,
                   {},
                   [](sim::Dm1120Identity& id) { id.shortFlashParams = true; },
                   0,
                   true},
        SelectCase{"TypeOneEncipheredInformation",
                   1,
                   {},
                   [](sim::Dm1120Identity& id) { id.encipheredRegions = true; },
                   0,
                   true}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST_F(Dm1120Test, NoEntryLineNamesTheDrive) {
  AddDrive(6, {sim::Transport::kStorage});
  // The drive reports SPI while the entry has haveSpi 0, so no entry fits.
  ChangeIdentity([](sim::Dm1120Identity& id) { id.spiFlag = 1; });
  Open(IF_NVME_STORAGE, 6);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(6, MainImage(6), 1)}));
  EXPECT_EQ(c.result, 8);
  // The line lists the drive's name, version, revision, flash ID, chip count and SPI flag, then a
  // blank line.
  EXPECT_EQ(
      c.out,
      "update progress: 10%\rupdate progress: 40%\nError: 8 update file can not update current fw(Current "
      "fname=SIMFW-DM11-B47 ver=V2.1.0.0,fwRever=OLDREV01, flashid=983C98B37672, chip=4, haveSPI=1).\n\n");
}

TEST_F(Dm1120Test, NoEntryLineOfAnOlderSataDrive) {
  AddDrive(1, {sim::Transport::kSat});
  Open(IF_SAT, 1);
  EntryDefinition entry = FamilyEntry(1, MainImage(1), 1);
  entry.versionNames = {"V1.0.0.0"};
  const Captured c = UpdateFromPackage(WritePackage({entry}));
  EXPECT_EQ(c.result, 8);
  // Before version 4 the SATA drive's name is printed empty.
  EXPECT_EQ(
      c.out,
      "update progress: 10%\rupdate progress: 40%\nError: 8 update file can not update current fw(Current "
      "fname= ver=V2.1.0.0,fwRever=OLDREV01, flashid=983C98B37672, chip=4, haveSPI=0).\n\n");
}

TEST_F(Dm1120Test, DriveWithoutFlashChipsFitsNoEntry) {
  // No used slot: chip count 0 and an empty ID text, which even an entry
  // without ID text does not match.
  AddDrive(2, {sim::Transport::kStorage});
  ChangeIdentity([](sim::Dm1120Identity& id) {
    id.chips = 0;
    id.ce = 0;
  });
  Open(IF_NVME_STORAGE, 2);
  EntryDefinition entry = FamilyEntry(2, MainImage(2), 1);
  entry.flashIdText = "";
  entry.chipCount = 0;
  const Captured c = UpdateFromPackage(WritePackage({entry}));
  EXPECT_EQ(c.result, 8);
  // Checks that the line shows an empty flash ID, chip count 0 and no SPI.
  EXPECT_THAT(c.out, testing::HasSubstr("flashid=, chip=0, haveSPI=0).\n"));
}

TEST_F(Dm1120Test, FirstFittingEntryWins) {
  sim::Drive& drive = AddDrive(2, {sim::Transport::kMiniport});
  Open(IF_NVME_MINIPORT, 2);
  // The first entry has a different flash ID and is skipped.
  EntryDefinition other = FamilyEntry(2, MainImage(2, 5000, kNewVersion, kNewRevision, 1), 0);
  other.flashIdText = "111111111111";
  EntryDefinition first = FamilyEntry(2, MainImage(2, 6000, kNewVersion, kNewRevision, 2), 0);
  EntryDefinition second = FamilyEntry(2, MainImage(2, 7000, kNewVersion, kNewRevision, 3), 0);
  const Captured c = UpdateFromPackage(WritePackage({other, first, second}));
  EXPECT_EQ(c.result, 0);
  // Of the two fitting entries, the 6000-byte image of the earlier one runs.
  EXPECT_EQ(drive.RunningImage(), first.sections[0].data);
}

TEST_F(Dm1120Test, FirmwareNameFillingAllCharacters) {
  // 32 characters and no terminator in the block.
  const std::string name(32, 'N');
  sim::Drive& drive = AddDrive(2, {sim::Transport::kStorage});
  ChangeIdentity([&](sim::Dm1120Identity& id) { id.firmwareName = name; });
  Open(IF_NVME_STORAGE, 2);
  EntryDefinition entry = FamilyEntry(2, MainImage(2), 0);
  entry.flashNames = name;
  // A 32-character name with no terminator in the block still matches an entry with the same name.
  EXPECT_EQ(UpdateFromPackage(WritePackage({entry})).result, 0);
  EXPECT_EQ(drive.RunningImage(), entry.sections[0].data);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

// A vendor request (FDh / 50h write) of request code `code`.
std::function<bool(const sim::DecodedCommand&)> RequestOf(std::uint8_t code, int param = -1) {
  // Matches FDh/50h writes of at least 512 bytes whose first data byte is `code`. When `param` is
  // 0 or more, the second byte must equal it too; -1 accepts any.
  return [code, param](const sim::DecodedCommand& c) {
    const bool write = c.kind == sim::CommandKind::kAtaTaskfile
                           ? c.ata.command == 0xFD && c.ata.SubCode() == 0x50
                           : c.hasNvme && c.NvmeOpcode() == 0xFD && c.Cdw(15) == 0x50;
    return write && c.dataToDevice.size() >= 512 && c.dataToDevice[0] == code &&
           (param < 0 || c.dataToDevice[1] == param);
  };
}

// With nth 1 and every set, each matching command fails with Windows error 1117; a larger `nth`
// lets earlier matches through.
sim::Fault FaultOf(std::function<bool(const sim::DecodedCommand&)> predicate, std::uint32_t nth = 1) {
  sim::Fault f;
  f.predicate = std::move(predicate);
  f.nth = nth;
  f.every = true;
  f.winError = 1117;
  return f;
}

// The text form of a fault. A parse failure fails the test and returns a default-built Fault.
sim::Fault FaultOf(const std::string& text) {
  sim::Fault f;
  std::string error;
  EXPECT_TRUE(sim::ParseFault(text, &f, &error)) << error;
  return f;
}

// The progress steps as a failure line follows them; only the first one has no leading '\r'.
constexpr char kP10[] = "update progress: 10%";
constexpr char kP40[] = "\rupdate progress: 40%";
constexpr char kP50[] = "\rupdate progress: 50%";
constexpr char kP80[] = "\rupdate progress: 80%";

struct FailCase {
  const char* name;
  std::uint8_t type;
  std::uint8_t kind;
  std::uint8_t standardPath;
  // Receives the fixture so it can call ChangeIdentity, and the entry so it can change what goes
  // into the package.
  std::function<void(Dm1120Test&, sim::Simulator&, sim::Dm1120Personality&, EntryDefinition&)> arrange;
  std::string out;
  int result;
  // Set where the failure comes after the main code reached the drive.
  bool newImageRuns;  // after a power cycle
};

class FailureTest : public Dm1120Test, public testing::WithParamInterface<FailCase> {};

TEST_P(FailureTest, PrintsItsLineAndReturnsItsCode) {
  const FailCase& f = GetParam();
  sim::Drive& drive = AddDrive(f.type, {TransportOf(f.kind)});
  Open(f.kind, f.type);
  const auto before = drive.RunningImage();
  EntryDefinition entry = FamilyEntry(f.type, MainImage(f.type), f.standardPath);
  entry.sections[1].data = SecondCode();
  entry.sections[2].data = SpiCode();
  // Runs after Open and before the package is written, so changes to the entry end up in the file.
  f.arrange(*this, sim_, Personality(), entry);

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(c.out, f.out);
  drive.PowerCycle();
  // The running image is the new main code in newImageRuns cases, otherwise the image from before
  // the update.
  EXPECT_EQ(drive.RunningImage(), f.newImageRuns ? entry.sections[0].data : before);
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

using P = sim::Dm1120Personality;
using S = sim::Simulator;
using E = EntryDefinition;
using T = Dm1120Test;

// Return codes by stage: 6 for reads and authorization before or after the write, 1 for an empty
// section, 5 for failures during the write, 9 when the revision record fails. The chip total is CE
// × CH × Lun + ExtCE: CE 3 gives 3 × 2 × 1 + 0 = 6, and ExtCE 1 gives 2 × 2 × 1 + 1 = 5. Each sum
// differs from the ID's 4.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    testing::Values(
        FailCase{"RevisionRead", 2, IF_NVME_STORAGE, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("kind=property,every,win=1117")); },
                 "Error:Get firmware reversion error.\n\n", 6, false},
        FailCase{"SataRevisionRead", 1, IF_ATA, 1, [](T&, S& s, P&, E&) { s.AddFault(FaultOf("ata=0xEC,every,win=1117")); },
                 "Error:Get firmware reversion error.\n\n", 6, false},
        FailCase{"AuthorizationRefused", 2, IF_NVME_MINIPORT, 0,
                 [](T&, S&, P& p, E&) { p.Config().opensOnGoodResponse = false; }, "Error:Cmd Authorize error.\n\n",
                 6, false},
        FailCase{"FirmwareInformation", 1, IF_SAT, 0,
                 // Two reads belong to the authorization.
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xA1,nth=3,every,win=1117")); },
                 std::string(kP10) + "Error:Get firmware information error.\n\n", 6, false},
        FailCase{"FlashId", 6, IF_NVME_BRIDGE, 0, [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x01))); },
                 std::string(kP10) + "Error:Get flash ID error.\n\n", 6, false},
        FailCase{"FlashParam", 2, IF_NVME_IRST, 0, [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x05))); },
                 std::string(kP10) + kP40 + "\nError:GetFlashParam() error\n\n", 6, false},
        FailCase{"ChipTotal", 1, IF_ATA, 0,
                 [](T& t, S&, P&, E&) { t.ChangeIdentity([](sim::Dm1120Identity& id) { id.ce = 3; }); },
                 std::string(kP10) + kP40 +
                     "\nError:Chip total from id(4) not equal chip total from flash param(CE:3 CH:2 ExtCE:0 Lun:1, "
                     "total:6)\n",
                 6, false},
        FailCase{"ChipTotalWithExtraChipEnables", 6, IF_NVME_STORAGE, 0,
                 [](T& t, S&, P&, E&) { t.ChangeIdentity([](sim::Dm1120Identity& id) { id.extCe = 1; }); },
                 std::string(kP10) + kP40 +
                     "\nError:Chip total from id(4) not equal chip total from flash param(CE:2 CH:2 ExtCE:1 Lun:1, "
                     "total:5)\n",
                 6, false},
        FailCase{"EmptySection", 2, IF_NVME_STORAGE, 0, [](T&, S&, P&, E& e) { e.sections[1].data.clear(), e.sections[1].present = 1; },
                 std::string(kP10) + kP40 + "\nError:code section 1 of the update file is empty or outside it.\n\n",
                 1, false},
        FailCase{"StandardDownload", 2, IF_NVME_STORAGE, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("ioctl=0x2DDC04,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 +
                     "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n\n",
                 5, false},
        FailCase{"SataStandardDownload", 1, IF_SAT, 1, [](T&, S& s, P&, E&) { s.AddFault(FaultOf("ata=0x92,nth=2,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 +
                     "\nError:download code error, send download code cmd error, errcode:1117.\n\n",
                 5, false},
        FailCase{"SataVersionAfterUpdate", 1, IF_ATA, 1,
                 [](T&, S&, P&, E& e) { e.sections[0].data = MainImage(1, 70000, "V2.3.0.0"); },
                 std::string(kP10) + kP40 + kP50 + "Error:Update error, (V2.2.0.0!= V2.3.0.0).\n\n", 5, true},
        FailCase{"SataInformationAfterUpdate", 1, IF_ATA, 1,
                 // Authorization 2, identity 1, flash parameters 1.
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xA1,nth=5,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Get firmware information error after fw update, lasterror=1117.\n\n",
                 6, true},
        FailCase{"StandardStatusRead", 2, IF_NVME_MINIPORT, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x23))); },
                 std::string(kP10) + kP40 + kP50 + "Error:Read update status  error!\n\n", 5, true},
        FailCase{"StandardBadStatus", 6, IF_NVME_STORAGE, 1, [](T&, S&, P& p, E&) { p.Config().updateStatus = 0x5A; },
                 std::string(kP10) + kP40 + kP50 + "Error:Update status error, updateFW status=0x5A.\n\n", 5, true},
        FailCase{"StandardSectionWrite", 2, IF_NVME_STORAGE, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x20, 0))); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Write code error, updatetype=1.\nError:Update code 1 error.\n" + kP80 + "\n",
                 5, true},
        FailCase{"VendorSpiWrite", 2, IF_NVME_BRIDGE, 0,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x20, 2))); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Write code error, updatetype=2.\nError:Update code 2 error.\n" + kP80 + "\n",
                 5, false},
        FailCase{"VendorSpiReadBack", 1, IF_ATA, 0, [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xD2,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Update status error, updatatype=2, read spi code error.\nError:Update code 2 error.\n" +
                     kP80 + "\n",
                 5, false},
        FailCase{"VendorSpiMismatch", 1, IF_SAT, 0, [](T&, S&, P& p, E&) { p.SetSpiWriteProtected(true); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Update status error, updatatype=2, SPI code not match after write.\nError:Update code "
                     "2 error.\n" +
                     kP80 + "\n",
                 5, false},
        FailCase{"VendorBadStatus", 2, IF_NVME_IRST, 0, [](T&, S&, P& p, E&) { p.Config().updateStatus = 0x5A; },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Update status error, updatetype=1 status=0x5A.\nError:Update code 1 error.\n" + kP80 +
                     "\n",
                 5, false},
        FailCase{"VendorMainStatusRead", 1, IF_ATA, 0,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf(RequestOf(0x23), 2)); },
                 std::string(kP10) + kP40 + kP50 + "Error:Read update status  error!\nError:Update code 0 error.\n" +
                     kP80 + "\n",
                 5, false},
        FailCase{"VendorImageRefused", 2, IF_NVME_STORAGE, 0,
                 [](T&, S&, P&, E& e) { e.sections[0].data = MainImage(6); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Update status error, updatetype=0 status=0x13.\nError:Update code 0 error.\n" + kP80 +
                     "\n",
                 5, false},
        FailCase{"DM2263MainWrite", 6, IF_NVME_MINIPORT, 0,
                 [](T&, S& s, P&, E&) {
                   s.AddFault(FaultOf([](const sim::DecodedCommand& c) {
                     // A nonzero CDW13 matches each DM2263XT code write, since even offset 0
                     // carries the image type bits. The vendor path writes the main code first, so
                     // that write is the one that fails.
                     return c.hasNvme && c.NvmeOpcode() == 0xC1 && c.Cdw(12) == 0x80000088u && c.Cdw(13) != 0;
                   }));
                 },
                 std::string(kP10) + kP40 + kP50 + "Error:Write code error, updatetype=0.\nError:Update code 0 error.\n\n",
                 5, false},
        FailCase{"DM2263VersionAfterMainCode", 6, IF_NVME_IRST, 0,
                 [](T&, S&, P&, E& e) { e.sections[0].data = MainImage(6, 70000, "v2.3.0.0"); },
                 std::string(kP10) + kP40 + kP50 + "Error:Update error, (V2.2.0.0!= v2.3.0.0).\n\n", 5, true},
        FailCase{"DM2263InformationAfterMainCode", 6, IF_NVME_STORAGE, 0,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xA1,nth=5,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 +
                     "Error:Get firmware information error after fw update, lasterror=1117.\n\n",
                 6, true},
        FailCase{"RevisionRecordWrite", 2, IF_NVME_STORAGE, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xC3,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 + kP80 + "Error:Set FwRever error.\n\nError:Set FwRever error.\n\n", 9,
                 true},
        FailCase{"SataRevisionRecordWrite", 1, IF_ATA, 0,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xC3,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 + kP80 + "Error:Set FwRever error.\nError:Set FwRever error.\n\n", 9,
                 true},
        FailCase{"RevisionRecordAuthorization", 6, IF_NVME_BRIDGE, 1,
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xA5,nth=2,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 + kP80 + "Error:Modify Authorize error.\n\nError:Set FwRever error.\n\n",
                 9, true},
        FailCase{"RevisionRecordReadBack", 2, IF_NVME_IRST, 0,
                 // The read after the write: authorization 2, identity 1,
                 // flash parameters 1, record authorization 2, record 1.
                 [](T&, S& s, P&, E&) { s.AddFault(FaultOf("sub=0xA1,nth=8,every,win=1117")); },
                 std::string(kP10) + kP40 + kP50 + kP80 +
                     "Error:Get firmware information error.\n\nError:Set FwRever error.\n\n",
                 9, true}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST_F(Dm1120Test, PackageLoadFailuresPassTheirCode) {
  AddDrive(2, {sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, 2);
  // A missing file returns 2.
  Captured c = UpdateFromPackage((dir_ / "missing.pkg").string());
  EXPECT_EQ(c.result, 2);
  EXPECT_EQ(c.out, "Error:2 Read Update file error.\n");

  const std::string garbage = (dir_ / "garbage.pkg").string();
  // A file of 4096 filler bytes is not a valid package, so the update returns 1.
  ASSERT_TRUE(family_test::WriteBytes(garbage, Filler(4096, 5)));
  c = UpdateFromPackage(garbage);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "Error:1 Read Update file error.\n");
  // Nothing reached the drive.
  EXPECT_TRUE(drive_->Commands().empty());
}

}  // namespace
}  // namespace dm1120_test
