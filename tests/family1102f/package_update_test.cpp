// The ZO1102_F package procedure against simulated drives on both SATA
// transports: the download, the revision record and the activation, the
// FAh / FBh fallbacks, entry selection, and every failure path by an
// injected fault or a malformed drive answer or package.
#include "tests/family1102f/family1102f_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace zo1102f_test {
namespace {

constexpr std::size_t kImageSize = 10000;  // 20 blocks: transfers of 8, 8 and 4, the last one partial
constexpr std::uint32_t kImageBlocks = 20;

struct PathCase {
  std::uint8_t kind;
  std::uint8_t activate;
};

class PackagePathTest : public Zo1102fTest, public testing::WithParamInterface<PathCase> {};

// Covers both transports, each with and without activation. The drive's running image is taken
// before the update so the staged-only case can show it did not change. The writable area is taken
// before so the one change the procedure makes can be isolated.
TEST_P(PackagePathTest, DownloadsRecordsTheRevisionAndStartsWhenAsked) {
  const PathCase p = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(p.kind)});
  Open(p.kind);
  const auto before = drive.RunningImage();
  const auto areaBefore = Personality().WritableArea();
  const auto image = PackageImage(kImageSize);
  const std::string path = WritePackage({FamilyEntry(image, p.activate)});

  // The package holds one fitting entry. It is entry 1 by flash name SIMFW001 and by old version
  // ZF01.00.00, which are the fixture's defaults.
  const Captured c = UpdateFromPackage(path);

  // The procedure returns 255 when the entry asks for activation and 0 when the image is only
  // staged. RunPathTest expects a result of 0 from the whole run for both.
  EXPECT_EQ(c.result, p.activate ? 255 : 0);
  // With 20 blocks sent 8 at a time, the progress reads 00, 40 (8 of 20) and 80 (16 of 20). It
  // then reads 100, because the last step reaches 100 and is not below 90.
  EXPECT_EQ(c.out, Progress(kImageBlocks));
  // Each transfer is decoded as blocks at a block offset, so the offsets go 0, 8 and 16. The third
  // transfer carries the four remaining blocks, and the last 240 bytes of it are padding.
  EXPECT_THAT(Transfers(), ElementsAre(Transfer{8, 0}, Transfer{8, 8}, Transfer{4, 16}));
  EXPECT_TRUE(Personality().VendorFeature());
  EXPECT_TRUE(Personality().VendorMode());
  // One authorization before the download and one before the revision record.
  EXPECT_EQ(Personality().AuthorizationAttempts(), 2);

  // The writable area went back unchanged but for the revision at 20-27.
  auto expectedArea = areaBefore;
  // Only the eight characters of the revision are copied, not its terminating NUL, so bytes 20 to
  // 27 hold "ZF020000" exactly.
  std::memcpy(expectedArea.data() + 20, kNewRevision, 8);
  EXPECT_EQ(Personality().WritableArea(), expectedArea);
  EXPECT_EQ(Personality().RevisionRecords(), 1);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);

  const auto fixed = Fixed(image);
  if (p.activate) {
    // Started by the activation command, 1 s after the record, then 3 s.
    EXPECT_EQ(drive.RunningImage(), fixed);
    EXPECT_EQ(drive.ActivationCount(), 1);
    // The 4000 ms are the 1000 ms wait before the activation plus the 3000 ms wait after it.
    EXPECT_EQ(sim_.SleptMs(), 4000u);
    const auto activation = Ata(0xFA);
    ASSERT_EQ(activation.size(), 1u);
    // Only the low byte of the features field is compared, and it holds sub-code D0h. The LBA is
    // masked to its 28-bit field, and the command asks for one 512-byte block.
    EXPECT_EQ(activation[0].ata.features & 0xFF, 0xD0);
    EXPECT_EQ(activation[0].ata.lba & 0x0FFFFFFF, 1u);
    EXPECT_EQ(activation[0].bytesRequested, 512u);
  } else {
    // Staged; it runs after the power cycle the run's notice asks for.
    EXPECT_EQ(drive.RunningImage(), before);
    EXPECT_TRUE(Ata(0xFA).empty());
    EXPECT_EQ(sim_.SleptMs(), 0u);
    // A power cycle promotes the staged image, which already carries the fixed checksum byte.
    drive.PowerCycle();
    EXPECT_EQ(drive.RunningImage(), fixed);
    EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  }
  EXPECT_EQ(Personality().RefusedImages(), 0);
  // The new firmware reports the image's version.
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  // The version text is the image's 10-character version padded with two spaces to 12 characters.
  EXPECT_STREQ(command_.versionText, "ZF02.00.00  ");
  ASSERT_NE(command_.GetFwRevision(), nullptr);
  EXPECT_STREQ(command_.revisionText, kNewRevision);
}

INSTANTIATE_TEST_SUITE_P(Transports, PackagePathTest,
                         testing::Values(PathCase{IF_ATA, 0}, PathCase{IF_ATA, 1}, PathCase{IF_SAT, 0},
                                         PathCase{IF_SAT, 1}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                           // Gives names such as "ata_activate" and "sat_powercycle".
                           return std::string(KindName(info.param.kind)) +
                                  (info.param.activate ? "_activate" : "_powercycle");
                         });

// Uses two images in a row on the same drive. The first has a correct checksum, and the second has
// a marker in the byte the checksum skips.
TEST_F(Zo1102fTest, ChecksumByteIsWrittenEvenWhenAlreadyRightAndTheByteBeforeIsKept) {
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  // Already correct: the procedure writes the same value again.
  const auto image = sim::MakeZo1102fImage(4096 + 7, kNewVersion, 21);
  // The image comes straight from MakeZo1102fImage without PackageImage's deliberate error. The
  // drive must end up with exactly those bytes.
  ASSERT_EQ(UpdateFromPackage(WritePackage({FamilyEntry(image, 1)})).result, 255);
  EXPECT_EQ(drive.RunningImage(), image);

  // Byte L-2 holds a value that would break the sum if it counted.
  // The drive runs that version now.
  auto marked = PackageImage(4096 + 7, kNewVersion, 22);
  // Fixed sums only indices up to size-3, so 0xFF at size-2 must not change the checksum byte the
  // procedure computes.
  marked[marked.size() - 2] = 0xFF;
  // The drive now runs ZF02.00.00 from the first update. The entry therefore lists kNewVersion,
  // because FamilyEntry's default list would fit nothing.
  ASSERT_EQ(UpdateFromPackage(WritePackage({FamilyEntry(marked, 1, {kNewVersion})})).result, 255);
  const auto fixed = Fixed(marked);
  EXPECT_EQ(drive.RunningImage(), fixed);
  // The marker survives, so the procedure rewrote only the last byte.
  EXPECT_EQ(fixed[fixed.size() - 2], 0xFF);
}

// ---------------------------------------------------------------------------
// Fallbacks of the 28-bit command forms
// ---------------------------------------------------------------------------

struct FallbackCase {
  // Prefix of the generated test name.
  const char* name;
  std::uint8_t failing;       // the 48-bit command that always fails
  std::uint16_t subCode;      // its sub-code
  std::uint8_t fallback;      // the 28-bit command that takes over
  std::size_t fallbackCount;  // how often it is sent in one update
};

// The tuple pairs a fallback case with an interface kind.
class FallbackTest : public Zo1102fTest,
                     public testing::WithParamInterface<std::tuple<FallbackCase, std::uint8_t>> {};

// The fault is set to every, so each sending of the 48-bit command with that sub-code is aborted.
// Every operation then has to succeed through the older command.
TEST_P(FallbackTest, TheOlderCommandTakesOver) {
  const auto& [f, kind] = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  sim::Fault fault;
  fault.ataCommand = f.failing;
  fault.subCode = f.subCode;
  fault.every = true;
  fault.ataError = sim::kAtaErrorAbort;
  sim_.AddFault(fault);
  const auto image = PackageImage(kImageSize);

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}));

  // Result 0 because FamilyEntry defaults to no activation.
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, Progress(kImageBlocks));
  EXPECT_EQ(Personality().RecordedRevision(), kNewRevision);
  const auto older = Ata(f.fallback);
  // The count is exact, so the fallback is sent once per attempt and is not retried.
  ASSERT_EQ(older.size(), f.fallbackCount);
  for (const auto& command : older) {
    EXPECT_TRUE(command.success);
    // On the native ATA transport it is a 28-bit command without sub-code.
    if (kind == IF_ATA) {
      EXPECT_FALSE(command.ata.is48);
    }
  }
  // The image was only staged, and the power cycle must bring up the fixed image.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Fixed(image));
}

// The 28-bit writes (FBh) are checked on the native ATA transport only: the
// controller's own SAT protocol table names a data-in protocol for them,
// which a SAT layer refuses for a write.
INSTANTIATE_TEST_SUITE_P(
    Commands, FallbackTest,
    testing::Values(
        // Two reads per authorization (two of them), one before the
        // selection, two around the record.
        std::make_tuple(FallbackCase{"info", 0xFC, 0xA1, 0xFA, 7}, std::uint8_t{IF_ATA}),
        std::make_tuple(FallbackCase{"info", 0xFC, 0xA1, 0xFA, 7}, std::uint8_t{IF_SAT}),
        std::make_tuple(FallbackCase{"authorize", 0xFD, 0xA5, 0xFB, 2}, std::uint8_t{IF_ATA}),
        std::make_tuple(FallbackCase{"record", 0xFD, 0xC3, 0xFB, 1}, std::uint8_t{IF_ATA})),
    [](const testing::TestParamInfo<std::tuple<FallbackCase, std::uint8_t>>& info) {
      // For example "info_ata" or "record_ata".
      return std::string(std::get<0>(info.param).name) + "_" + KindName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Entry selection
// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  std::function<void(std::vector<EntryDefinition>&)> entries;  // around a fitting entry at index 1
  std::function<void(sim::Zo1102fIdentity&)> drive;
  int chosen;  // index of the entry whose image the drive gets; -1: none fits
};

class SelectionTest : public Zo1102fTest, public testing::WithParamInterface<SelectionCase> {};

// Three entries are built with fills 40, 41 and 42, so their images differ. The drive's running
// image then shows which entry was picked. Entries 1 and 2 both fit by default, and the first
// fitting one must win.
TEST_P(SelectionTest, FirstFittingEntry) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  sim::Zo1102fIdentity identity;
  // Only cases that change the identity pass a function. Otherwise the personality's default
  // identity is used, with firmware name SIMFW001 and version ZF01.00.00 as the failure lines
  // show.
  if (s.drive) s.drive(identity);
  Personality().SetIdentity(drive, identity);
  std::vector<EntryDefinition> entries;
  for (std::uint32_t i = 0; i < 3; ++i)
    entries.push_back(FamilyEntry(PackageImage(1536, kNewVersion, 40 + i), 1));
  // Entry 0 is another controller's.
  entries[0].ctrlName = "DI9343";
  if (s.entries) s.entries(entries);
  std::vector<std::vector<std::uint8_t>> images;
  // Images are copied after the case's changes, so the index in chosen refers to the final
  // package.
  for (const auto& e : entries) images.push_back(e.sections[0].data);

  const Captured c = UpdateFromPackage(WritePackage(entries));

  if (s.chosen < 0) {
    // Code 8 means no entry fits. The line prints at most eight characters of the firmware name,
    // followed by the drive's old revision.
    EXPECT_EQ(c.result, 8);
    char line[160];
    std::snprintf(line, sizeof line,
                  "Error: 8 update file can not update current fw(Current fname=%s,fwRever=%s).\n",
                  identity.firmwareName.substr(0, 8).c_str(), kOldRevision);
    EXPECT_EQ(c.out, line);
    // The selection fails before any DOWNLOAD MICROCODE transfer is sent.
    EXPECT_TRUE(Transfers().empty());
  } else {
    EXPECT_EQ(c.result, 255);
    EXPECT_EQ(drive.RunningImage(), Fixed(images[s.chosen]));
  }
}

// In brief: a six-character controller name on entry 0 is enough to make it fit. The flash name
// must match a whole list item with case counting. Only versionNameCount version slots are read.
// Wide slots compare trimmed and without case. A version split across two slots matches nothing.
// An empty firmware name or a seven-character list item fits nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionTest,
    testing::Values(
        SelectionCase{"FirstOfTwoFitting", {}, {}, 1},
        SelectionCase{"ControllerNameOnSixCharacters", [](auto& e) { e[0].ctrlName = "ZO1102"; }, {}, 0},
        SelectionCase{
            "NameMustOccurInTheList", [](auto& e) { e[1].flashNames = "SIMFW000,SIMFW002"; }, {}, 2},
        SelectionCase{"NameCaseCounts", [](auto& e) { e[1].flashNames = "simfw001"; }, {}, 2},
        SelectionCase{"VersionNotListed", [](auto& e) { e[1].versionNames = {"ZF00.09.00"}; }, {}, 2},
        SelectionCase{"VersionCountCutsTheList", [](auto& e) { e[1].versionNameCount = 1; }, {}, 2},
        SelectionCase{"WideNamesTrimmedAndWithoutCase",
                      [](auto& e) {
                        e[1].wideVersionNames = true;
                        e[1].versionNames = {"  REV-A     "};
                      },
                      [](auto& id) { id.version = "rev-a"; }, 1},
        SelectionCase{"NarrowSlotsAreEightWide",
                      [](auto& e) {
                        e[1].versionNames = {"ZF01.00.", "00"};
                      },
                      {},
                      2},
        SelectionCase{"NoneFits",
                      [](auto& e) {
                        e[1].flashNames = "OTHER";
                        e[2].versionNames = {};
                      },
                      {},
                      -1},
        SelectionCase{"EmptyFirmwareNameFitsNothing", {}, [](auto& id) { id.firmwareName = ""; }, -1},
        SelectionCase{"TheWholeListIsTheName", [](auto& e) { e[1].flashNames = "SIMFW001"; }, {}, 1},
        SelectionCase{"NameLongerThanTheList",
                      [](auto& e) {
                        for (auto& x : e) x.flashNames = "SIMFW00";
                      },
                      {},
                      -1}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

sim::Fault AtaFault(std::uint8_t command, std::optional<std::uint16_t> subCode, std::uint32_t nth = 1,
                    bool every = false) {
  // Every fault aborts with the ATA abort error. With every false, only the nth matching command
  // fails.
  sim::Fault f;
  f.ataCommand = command;
  f.subCode = subCode;
  f.nth = nth;
  f.every = every;
  f.ataError = sim::kAtaErrorAbort;
  return f;
}
// With no sub-code given, every sending of the command fails whatever its sub-code.
sim::Fault Always(std::uint8_t command) { return AtaFault(command, std::nullopt, 1, true); }

struct FailureCase {
  const char* name;
  std::vector<sim::Fault> faults;
  std::function<void(Zo1102fTest&)> setup;  // drive or package tweaks
  std::string out;
  int result;
  // Checked through the staged image size: 20 * 512 = 10240 bytes for a full download.
  bool downloaded;        // the whole image went to the drive
  bool revisionRecorded;  // the drive took the new revision
};

const std::string kDownloaded = Progress(kImageBlocks);

class FailureTest : public Zo1102fTest, public testing::WithParamInterface<FailureCase> {
 public:
  // Starts at the default package. Setup functions may replace it, or append ".none" so that no
  // file exists at that path.
  std::string packagePath_;
};

TEST_P(FailureTest, PrintsItsLineReturnsItsCodeAndLeavesTheDrive) {
  const FailureCase& f = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  const auto before = drive.RunningImage();
  packagePath_ = WritePackage({FamilyEntry(PackageImage(kImageSize))});
  // The setup runs after the default package is written and before the faults are added, so it can
  // both replace the package and change the drive.
  if (f.setup) f.setup(*this);
  for (const sim::Fault& fault : f.faults) sim_.AddFault(fault);

  const Captured c = UpdateFromPackage(packagePath_);

  EXPECT_EQ(c.out, f.out);
  EXPECT_EQ(c.result, f.result);
  // No case may change the running image, because none of them activates.
  EXPECT_EQ(drive.RunningImage(), before);
  if (f.downloaded) {
    EXPECT_EQ(drive.StagedImage().size(), kImageBlocks * 512);
  } else {
    // A failed transfer leaves only part of the image staged. A failed second transfer, after 8
    // blocks of 512 bytes, reports buffer offset 4096, and a failed third transfer reports offset
    // 8192.
    EXPECT_LT(drive.StagedImage().size(), kImageBlocks * 512);
  }
  EXPECT_EQ(Personality().RecordedRevision(), f.revisionRecorded ? kNewRevision : kOldRevision);
  // Code 5 is a failed transfer, where earlier transfers did reach the drive. Every other failure
  // before the download must have sent no transfer at all.
  if (f.result != 5 && !f.downloaded) {
    EXPECT_TRUE(Transfers().empty());
  }
  EXPECT_EQ(drive.ActivationCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(
        FailureCase{"PackageMissing",
                    {},
                    [](Zo1102fTest& t) { static_cast<FailureTest&>(t).packagePath_ += ".none"; },
                    "Error:2 Read Update file error.\n",
                    2,
                    false,
                    false},
        FailureCase{"PackageUnreadable",
                    {},
                    [](Zo1102fTest& t) {
                      auto& self = static_cast<FailureTest&>(t);
                      PackageDefinition d;
                      d.entries = {FamilyEntry(PackageImage(kImageSize))};
                      // A magic that does not match makes the package unreadable, which gives
                      // error 1. A missing file gives error 2 instead.
                      d.magicOverride = std::array<std::uint8_t, 4>{'n', 'o', 'p', 'e'};
                      self.packagePath_ = self.WritePackage(d, "bad.pkg");
                    },
                    "Error:1 Read Update file error.\n",
                    1,
                    false,
                    false},
        FailureCase{"RevisionUnreadable",
                    {Always(0xEC)},
                    {},
                    "Error:Get firmware reversion error.\n",
                    6,
                    false,
                    false},
        FailureCase{
            "AuthorizationRefused",
            {},
            [](Zo1102fTest& t) { t.Personality().Config().authKey = std::array<std::uint8_t, 16>{'x'}; },
            "Error:Cmd Authorize error.\n",
            6,
            false,
            false},
        FailureCase{"AuthorizationNotSent",
                    {AtaFault(0xFD, 0xA5, 1, true), Always(0xFB)},
                    {},
                    "Error:Cmd Authorize error.\n",
                    6,
                    false,
                    false},
        FailureCase{"DriveNeverOpens",
                    {},
                    [](Zo1102fTest& t) { t.Personality().Config().opensOnGoodResponse = false; },
                    "Error:Cmd Authorize error.\n",
                    6,
                    false,
                    false},
        // The third read of the block is the procedure's own.
        FailureCase{"InformationUnreadable",
                    {AtaFault(0xFC, 0xA1, 3), Always(0xFA)},
                    {},
                    "Error:Get firmware information error.\n",
                    6,
                    false,
                    false},
        FailureCase{"NotAZo1102fBlock",
                    {},
                    [](Zo1102fTest& t) {
                      sim::Zo1102fIdentity id;
                      id.flag = "ZO1102_E";
                      // Every other field keeps the default identity, so only the flag differs
                      // from a ZO1102_F block.
                      t.Personality().SetIdentity(*t.drive_, id);
                    },
                    "Error: fw information flag error.\n",
                    6,
                    false,
                    false},
        FailureCase{
            "NoEntryFits",
            {},
            [](Zo1102fTest& t) {
              auto& self = static_cast<FailureTest&>(t);
              // The only version listed is ZF09.00.00, so the drive's ZF01.00.00 fits no entry.
              self.packagePath_ =
                  self.WritePackage({FamilyEntry(PackageImage(kImageSize), 0, {"ZF09.00.00"})});
            },
            "Error: 8 update file can not update current fw(Current fname=SIMFW001,fwRever=ZF010000).\n",
            8,
            false,
            false},
        FailureCase{"ImageTooShortForItsChecksum",
                    {},
                    [](Zo1102fTest& t) {
                      auto& self = static_cast<FailureTest&>(t);
                      // A one-byte image has no room for the checksum byte, and the procedure
                      // rejects it before any transfer.
                      self.packagePath_ = self.WritePackage({FamilyEntry({0x42})});
                    },
                    "Error:1 image of 1 bytes is too short for its checksum byte.\n",
                    1,
                    false,
                    false},
        FailureCase{"TransferFails",
                    {AtaFault(0x92, std::nullopt, 2)},
                    {},
                    "update progress:00%\rupdate progress:40%"
                    "FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = 4096\r\n"
                    "Error:Update code 0 error.\n",
                    5,
                    false,
                    false},
        FailureCase{"LastTransferFails",
                    {AtaFault(0x92, std::nullopt, 3)},
                    {},
                    "update progress:00%\rupdate progress:40%\rupdate progress:80%"
                    "FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = 8192\r\n"
                    "Error:Update code 0 error.\n",
                    5,
                    false,
                    false},
        FailureCase{"SecondAuthorizationFails",
                    {AtaFault(0xFD, 0xA5, 2, true), Always(0xFB)},
                    {},
                    kDownloaded + "Error:Modify Authorize error.\n",
                    9,
                    true,
                    false},
        // Reads 4 and 5 belong to the second authorization.
        FailureCase{"InformationUnreadableBeforeTheRecord",
                    {AtaFault(0xFC, 0xA1, 6, true), Always(0xFA)},
                    {},
                    kDownloaded + "Error:Get firmware information error.\n",
                    9,
                    true,
                    false},
        FailureCase{"RecordNotTaken",
                    {AtaFault(0xFD, 0xC3, 1, true), Always(0xFB)},
                    {},
                    kDownloaded + "Error:Set FwRever error.\n",
                    9,
                    true,
                    false},
        FailureCase{"RecordNotKept",
                    {},
                    [](Zo1102fTest& t) { t.Personality().SetDropsRevisionRecord(true); },
                    kDownloaded + "Error:Set FwRever error.\n",
                    9,
                    true,
                    false},
        FailureCase{"InformationUnreadableAfterTheRecord",
                    {AtaFault(0xFC, 0xA1, 7, true), Always(0xFA)},
                    {},
                    kDownloaded + "Error:Get firmware information error.\n",
                    9,
                    true,
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The entry asks for activation, but FAh always fails, so the activation is never carried out. The
// procedure still returns 0, the value of a staged update.
TEST_F(Zo1102fTest, FailedActivationIsStillASuccessThatNeedsAPowerCycle) {
  sim::Drive& drive = AddDrive({sim::Transport::kSat});
  Open(IF_SAT);
  const auto before = drive.RunningImage();
  sim_.AddFault(Always(0xFA));
  const auto image = PackageImage(kImageSize);

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, 1)}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kDownloaded);
  // Only the 1000 ms wait before the activation is taken. The 3000 ms wait after it is skipped
  // when the command fails.
  EXPECT_EQ(sim_.SleptMs(), 1000u);
  EXPECT_EQ(drive.RunningImage(), before);
  // The revision record is kept even though the activation failed.
  EXPECT_EQ(Personality().RecordedRevision(), kNewRevision);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Fixed(image));
}

TEST_F(Zo1102fTest, VersionQueryReportsItsOwnFailure) {
  AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.versionText, "ZF01.00.00  ");

  // Both the 48-bit information read and its FAh fallback fail, so no way of reading the block is
  // left.
  sim_.AddFault(AtaFault(0xFC, 0xA1, 1, true));
  sim_.AddFault(Always(0xFA));
  // The query returns a pointer, so the lambda turns it into 1 for nullptr and 0 otherwise for
  // Capture.
  const Captured c = Capture([&] { return command_.GetFwVersion() == nullptr ? 1 : 0; });
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "Error:Get firmware information error.\n");
  // The earlier reading stays.
  EXPECT_STREQ(command_.versionText, "ZF01.00.00  ");
}

}  // namespace
}  // namespace zo1102f_test
