// The DA5220 package procedure end to end against simulated drives: both
// download paths on every NVMe transport, the chip-count check, entry
// selection, the two-stage update and every failure path.
#include <algorithm>

#include "tests/family5220/family5220_fixture.h"

using testing::ElementsAre;

namespace da5220_test {
namespace {

// 40000 = 9 × 4096 + 3136, so the standard path sends ten download segments, the last one 3136
// bytes long.
constexpr std::size_t kImageSize = 40000;  // vendor transfers of 16384, 16384 and 7232 bytes

using family_test::PathCase;
using family_test::PathCaseName;

class PackagePathTest : public Da5220Test, public testing::WithParamInterface<PathCase> {};

TEST_P(PackagePathTest, UpdatesTheDriveToExactlyTheImage) {
  const PathCase p = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(p.kind)});
  Open(p.kind);
  const auto before = drive.RunningImage();
  const auto image = Image(kImageSize);
  EntryOptions o;
  o.standardPath = p.standardPath;
  const std::string path = WritePackage({FamilyEntry(image, o)});

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_TRUE(Drive().VendorMode());
  EXPECT_EQ(Drive().AuthorizationAttempts(), 1);
  // The IRST route takes the vendor path even for an entry marked for the standard path.
  const bool vendor = p.standardPath == 0 || p.kind == IF_NVME_IRST;
  if (vendor) {
    // Code writes at address 0, the last one as whole sectors, then one
    // status read; the image runs after the next reset.
    EXPECT_EQ(c.result, 0);
    EXPECT_THAT(CodeWriteLengths(), ElementsAre(16384u, 16384u, 7680u));
    ASSERT_EQ(Requests(0x23).size(), 1u);
    EXPECT_EQ(Requests(0x23)[0].param1, 1u);
    EXPECT_TRUE(Received(0x11).empty());
    // The vendor write leaves the image pending, so it is still the old image until the power
    // cycle.
    EXPECT_EQ(drive.RunningImage(), before);
    drive.PowerCycle();
  } else {
    // Standard download in 4096-byte segments, then commit value 25 (slot
    // 1, activate at once) without a wait.
    EXPECT_EQ(c.result, 255);
    const auto downloads = Received(0x11);
    ASSERT_EQ(downloads.size(), 10u);
    // The length field counts dwords from zero: 3136 / 4 - 1 = 783.
    EXPECT_EQ(downloads[9].Cdw(10), (kImageSize - 9 * 4096) / 4 - 1);
    const auto commits = Received(0x10);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].Cdw(10), 25u);
    EXPECT_TRUE(Drive().CodeWrites().empty());
    // A single-stage update never waits.
    EXPECT_EQ(sim_.SleptMs(), 0u);
  }
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.ActivationCount(), 1);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.1.0.0");
  EXPECT_EQ(Drive().Identity().version, "V2.1.0.0");
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.versionText, "V2.1.0.0    ");
}

INSTANTIATE_TEST_SUITE_P(Transports, PackagePathTest, family_test::NvmePathCases(), PathCaseName);

// ---------------------------------------------------------------------------
// Flash identity and the chip-count check
// ---------------------------------------------------------------------------

struct ChipCase {
  const char* name;
  std::uint8_t ch, ce, extCe, lun;
  // Each case sets chips equal to entryChipCount, so only the geometry check decides whether it
  // fails.
  int chips;                    // slots holding the ID
  std::uint8_t entryChipCount;  // written to the entry
  int result;
  std::string tail;  // after the 10 % line
};

class ChipCountTest : public Da5220Test, public testing::WithParamInterface<ChipCase> {};

// The geometry total is ch × ce + extCe, held in 8 bits; lun is ignored. For example 3 × 2 + 2 = 8
// and 16 × 16 + 3 = 259, which becomes 3. A total that differs from the number of valid ID slots
// stops the run with 6. A match goes on to entry selection.
TEST_P(ChipCountTest, ComparesTheIdTableWithTheGeometry) {
  const ChipCase& k = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Identify([&](sim::FlashIdentity& id) {
    id.ch = k.ch;
    id.ce = k.ce;
    id.extCe = k.extCe;
    id.lun = k.lun;
    id.chips = k.chips;
  });
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  const auto image = Image(kImageSize);
  EntryOptions o;
  o.chipCount = k.entryChipCount;
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, o)}));
  EXPECT_EQ(c.result, k.result);
  EXPECT_EQ(c.out, "update progress:10%" + k.tail);
  // The image is replaced only when the update returns 255. Every other result leaves the old
  // image running.
  EXPECT_EQ(drive.RunningImage(), k.result == 255 ? image : before);
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, ChipCountTest,
    testing::Values(
        ChipCase{
            "OneChipMissing", 4, 2, 0, 1, 7, 7, 6,
            "\nError:Chip total from id(7) not equal chip total from flash param(CE:2 CH:4 ExtCE:0 Lun:1, "
            "total:8)\n"},
        ChipCase{"ExtraChipEnablesCount", 3, 2, 2, 1, 8, 8, 255,
                 "\rupdate progress:40%\rupdate progress:80%\rupdate progress:100%\n"},
        // Lun is shown but not part of the total.
        ChipCase{
            "LunIsNotCounted", 2, 2, 0, 4, 8, 8, 6,
            "\nError:Chip total from id(8) not equal chip total from flash param(CE:2 CH:2 ExtCE:0 Lun:4, "
            "total:4)\n"},
        // 16 x 16 + 3 = 259, which the controller's 8-bit total holds as 3.
        ChipCase{"TotalModulo256", 16, 16, 3, 1, 3, 3, 255,
                 "\rupdate progress:40%\rupdate progress:80%\rupdate progress:100%\n"},
        // No valid slot and no geometry: the check passes, but an empty ID
        // text fits no entry.
        ChipCase{"NoChipsAtAll", 0, 0, 0, 0, 0, 0, 8,
                 "\rupdate progress:40%\nError: 8 update file can not update current fw(Current "
                 "flashname=SIMNAND-B47R-TLC ver=V2.0.0.1,fwRever=V2.0.0.1,id=, chip=0).\n\n"}),
    [](const testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

TEST_F(Da5220Test, IdTextComesFromTheFirstValidSlot) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  // Geometry 2 × 1 + 0 = 2 matches the two valid slots written below. chips = 0 leaves the table
  // to be filled by hand.
  Identify([](sim::FlashIdentity& id) {
    id.ch = 2;
    id.ce = 1;
    id.chips = 0;
  });
  // Slot 0 all zero and slot 1 with both halves FFFFFFFFh are not chips;
  // slot 2 gives the ID text, slot 5 holds another chip.
  auto& table = Drive().Config().flashIdTable;
  // Slots are 16 bytes apart, so slot n begins at byte n × 16. Bytes 16 to 23 are the first 8
  // bytes of slot 1.
  std::fill_n(table.begin() + 16, 8, 0xFF);
  const std::uint8_t first[8] = {0x2C, 0xA4, 0x64, 0x32, 0xAA, 0x04, 0, 0};
  const std::uint8_t other[8] = {0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0, 0};
  std::copy(first, first + 8, table.begin() + 2 * 16);
  std::copy(other, other + 8, table.begin() + 5 * 16);
  // The ID text is the hex of the slot's first six bytes; the two trailing zero bytes do not
  // appear.
  ASSERT_EQ(Drive().IdText(), "2CA46432AA04");
  Open(IF_NVME_STORAGE);

  // An entry for the default ID does not fit: the line shows the ID text
  // and the chip count.
  const auto image = Image(kImageSize, "V2.1.0.0", 7, "2CA46432AA04");
  EntryOptions o;
  // 2 matches the chip count on the drive, so the entry's flash ID text alone decides the miss.
  o.chipCount = 2;
  const Captured miss = UpdateFromPackage(WritePackage({FamilyEntry(Image(kImageSize), o)}));
  // 8 means no entry fits. The output stops after the 40 % line and shows the ID text and the chip
  // count.
  EXPECT_EQ(miss.result, 8);
  EXPECT_EQ(miss.out,
            std::string(kIdentified) +
                "\nError: 8 update file can not update current fw(Current flashname=SIMNAND-B47R-TLC "
                "ver=V2.0.0.1,fwRever=V2.0.0.1,id=2CA46432AA04, chip=2).\n\n");

  o.flashIdText = "2CA46432AA04";
  // Written to the same "fw.pkg", it overwrites the package used for the miss.
  const Captured hit = UpdateFromPackage(WritePackage({FamilyEntry(image, o)}));
  EXPECT_EQ(hit.result, 255);
  EXPECT_EQ(drive.RunningImage(), image);
}

// The package header value switches the entry's chip count off.
struct HeaderCase {
  const char* name;
  std::uint32_t headerValue;
  std::uint8_t entryChipCount;
  int result;
};

class HeaderValueTest : public Da5220Test, public testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderValueTest, DecidesWhetherTheChipCountCounts) {
  const HeaderCase& h = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  const auto image = Image(kImageSize);
  EntryOptions o;
  o.chipCount = h.entryChipCount;
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, o)}, h.headerValue));
  // With a header value of 0, the entry must carry the drive's 8 chips. Any nonzero value, even
  // 80000000h with a count of 0, lets the entry fit.
  EXPECT_EQ(c.result, h.result);
  EXPECT_EQ(drive.RunningImage(), h.result == 255 ? image : before);
  if (h.result == 8) {
    EXPECT_EQ(c.out,
              std::string(kIdentified) +
                  "\nError: 8 update file can not update current fw(Current flashname=SIMNAND-B47R-TLC "
                  "ver=V2.0.0.1,fwRever=V2.0.0.1,id=983C98B37672, chip=8).\n\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Header, HeaderValueTest,
                         testing::Values(HeaderCase{"ZeroSameCount", 0, 8, 255},
                                         HeaderCase{"ZeroOtherCount", 0, 4, 8},
                                         HeaderCase{"NonZeroOtherCount", 1, 4, 255},
                                         HeaderCase{"AnyNonZero", 0x80000000u, 0, 255}),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Entry selection
// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  // expectedEntry indexes the images built in order, from 0 in the code.
  std::vector<EntryOptions> entries;  // images numbered from 1
  int expectedEntry;                  // -1: none fits
};

// Starts from the defaults that fit the drive and changes one field, so each case differs from a
// fitting entry in one way only.
EntryOptions With(std::function<void(EntryOptions&)> change) {
  EntryOptions o;
  change(o);
  return o;
}

class SelectionTest : public Da5220Test, public testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, PicksTheFirstFittingEntry) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport});
  Open(IF_NVME_MINIPORT);
  const auto before = drive.RunningImage();
  std::vector<EntryDefinition> entries;
  std::vector<std::vector<std::uint8_t>> images;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    // Each image gets its own fill value, i + 1, so the running image shows which entry was
    // chosen.
    images.push_back(Image(kImageSize, "V2.1.0.0", static_cast<std::uint32_t>(i + 1)));
    entries.push_back(FamilyEntry(images.back(), s.entries[i]));
  }
  const Captured c = UpdateFromPackage(WritePackage(entries));
  if (s.expectedEntry < 0) {
    EXPECT_EQ(c.result, 8);
    EXPECT_EQ(c.out,
              std::string(kIdentified) +
                  "\nError: 8 update file can not update current fw(Current flashname=SIMNAND-B47R-TLC "
                  "ver=V2.0.0.1,fwRever=V2.0.0.1,id=983C98B37672, chip=8).\n\n");
    EXPECT_EQ(drive.RunningImage(), before);
    // When no entry fits, no download command reaches the drive.
    EXPECT_TRUE(Received(0x11).empty());
  } else {
    EXPECT_EQ(c.result, 255);
    EXPECT_EQ(drive.RunningImage(), images[s.expectedEntry]);
  }
}

// Selection checks family (first six characters), flash ID text, flash name as a substring of
// flashNames2, a version slot and the chip count. In "LaterEntryFits" the first entry fails on 4
// chips, the second on version "V3", and the third fits. "NoVersionFits" shows that longer,
// shorter and suffixed versions all fail.
INSTANTIATE_TEST_SUITE_P(
    Entries, SelectionTest,
    testing::Values(
        SelectionCase{"FirstOfTwoFitting", {EntryOptions{}, EntryOptions{}}, 0},
        SelectionCase{"SkipsOtherFamilies",
                      {With([](EntryOptions& o) { o.family = "DM5216"; }),
                       With([](EntryOptions& o) { o.family = "TK1202"; }), EntryOptions{}},
                      2},
        SelectionCase{
            "FamilyOnItsFirstSixCharacters", {With([](EntryOptions& o) { o.family = "DA5220X"; })}, 0},
        SelectionCase{"OtherFlashId", {With([](EntryOptions& o) { o.flashIdText = "983C98B37673"; })}, -1},
        SelectionCase{
            "FlashNameAsSubstring", {With([](EntryOptions& o) { o.flashNames2 = "xSIMNAND-B47R-TLCx"; })}, 0},
        SelectionCase{"OtherFlashName", {With([](EntryOptions& o) { o.flashNames2 = "SIMNAND-B47R"; })}, -1},
        // An 8-byte slot filled completely compares as 8 characters.
        SelectionCase{"FullSlotIgnoringCase",
                      {With([](EntryOptions& o) {
                        o.versions = {"V1.0", "v2.0.0.1"};
                      })},
                      0},
        SelectionCase{"WideSlotsIgnoringCaseAndBlanks",
                      {With([](EntryOptions& o) {
                        o.wideVersionNames = true;
                        o.versions = {"V1.0", " v2.0.0.1\t      "};
                      })},
                      0},
        SelectionCase{"NoVersionFits",
                      {With([](EntryOptions& o) {
                        o.wideVersionNames = true;
                        o.versions = {"V2.0.0.10", "V2.0.0", "V2.0.0.1x"};
                      })},
                      -1},
        SelectionCase{"LaterEntryFits",
                      {With([](EntryOptions& o) { o.chipCount = 4; }),
                       With([](EntryOptions& o) { o.versions = {"V3"}; }), EntryOptions{}},
                      2}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two-stage updates
// ---------------------------------------------------------------------------

class TwoStageTest : public Da5220Test {
 protected:
  // Entry 0 would fit the second stage but lies before the first-stage
  // entry 1 (standard path, V2.0.0.1 -> V2.1.0.0); entry 2 is the second
  // stage (V2.1.0.0 -> V2.2.0.0).
  std::vector<EntryDefinition> Entries(std::uint8_t delay, std::uint8_t secondStandardPath) {
    // The first-stage entry keeps the default standard path, so the drive runs it before the
    // second entry is looked for.
    EntryOptions early;
    early.versions = {"V2.1.0.0"};
    EntryOptions first;
    first.versions = {"V2.0.0.1"};
    first.twoStage = 1;
    first.secondStageDelay = delay;
    EntryOptions second;
    second.versions = {"V2.1.0.0"};
    second.standardPath = secondStandardPath;
    return {FamilyEntry(early_, early), FamilyEntry(first_, first), FamilyEntry(second_, second)};
  }
  const std::vector<std::uint8_t> early_ = Image(kImageSize, "V2.2.0.0", 1);
  const std::vector<std::uint8_t> first_ = Image(kImageSize, "V2.1.0.0", 2);
  const std::vector<std::uint8_t> second_ = Image(kImageSize, "V2.2.0.0", 3);
};

// Delay 0 gives the 5000 ms default wait. The vendor second stage stays pending, which makes two
// activations in all once the drive is reset.
TEST_F(TwoStageTest, SecondStageFollowsAfterTheFirstEntryAndTheDefaultWait) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const Captured c = UpdateFromPackage(WritePackage(Entries(0, 0)));
  // A standard first stage followed by a vendor second stage returns 0.
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_EQ(sim_.SleptMs(), 5000u);
  // The first stage runs now; the second one after the next reset.
  EXPECT_EQ(drive.RunningImage(), first_);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.1.0.0");
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), second_);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.2.0.0");
  EXPECT_EQ(drive.ActivationCount(), 2);
}

// Delay 2 waits 2000 ms. The second stage also uses the standard path, so it commits (two commits
// in all), runs at once and returns 255.
TEST_F(TwoStageTest, SecondStageThroughTheStandardPathAfterItsOwnDelay) {
  sim::Drive& drive = AddDrive({sim::Transport::kBridge});
  Open(IF_NVME_BRIDGE);
  const Captured c = UpdateFromPackage(WritePackage(Entries(2, 1)));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(sim_.SleptMs(), 2000u);
  EXPECT_EQ(drive.RunningImage(), second_);
  EXPECT_EQ(Received(0x10).size(), 2u);
}

TEST_F(TwoStageTest, NoSecondEntryLeavesTheFirstStageRunning) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  auto entries = Entries(0, 1);
  entries.pop_back();
  const Captured c = UpdateFromPackage(WritePackage(entries));
  // The run fails with 8 even though the first stage is already running; no wait is taken without
  // a second entry.
  EXPECT_EQ(c.result, 8);
  // The line shows the version the drive reports after the first stage.
  EXPECT_EQ(c.out, std::string(kIdentified) +
                       "\nError: 8 update file can not update current fw(Current flashname=SIMNAND-B47R-TLC "
                       "ver=V2.1.0.0,fwRever=V2.0.0.1,id=983C98B37672, chip=8).\n\n");
  EXPECT_EQ(drive.RunningImage(), first_);
  EXPECT_EQ(sim_.SleptMs(), 0u);
}

TEST_F(TwoStageTest, FirmwareInformationUnreadableAfterTheFirstStage) {
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport});
  Open(IF_NVME_MINIPORT);
  const std::string path = WritePackage(Entries(0, 1));
  // Two reads for the authorization, one for the identity, the fourth after
  // the first stage.
  AddFault("nvme=0xFE,sub=0xA1,nth=4,every,win=1117");
  const Captured c = UpdateFromPackage(path);
  // 6 is the code when the firmware information cannot be read after the first stage.
  EXPECT_EQ(c.result, 6);
  EXPECT_EQ(c.out, std::string(kIdentified) + "\nError:Get firmware information after update error .\n\n");
  EXPECT_EQ(drive.RunningImage(), first_);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::uint8_t kind;
  std::uint8_t standardPath;
  std::string fault;  // sim::ParseFault text; empty: none
  std::function<void(sim::Da5220Personality&, sim::DriveConfig&)> drive;
  int result;
  std::string tail;             // after the 10 % line
  // None of the cases below set it, so every failure leaves the old image in place even after a
  // reset.
  bool runsAfterReset = false;  // the drive kept the committed image for its next reset
};

class FaultTest : public Da5220Test, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PrintsItsLineAndReturnsItsCode) {
  const FaultCase& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)});
  // Gets both the personality and the drive config, and runs before Open.
  if (f.drive) f.drive(Drive(), drive.MutableConfig());
  Open(f.kind);
  const auto before = drive.RunningImage();
  EntryOptions o;
  o.standardPath = f.standardPath;
  const std::string path = WritePackage({FamilyEntry(Image(kImageSize), o)});
  if (!f.fault.empty()) AddFault(f.fault);

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(c.out, "update progress:10%" + f.tail);
  EXPECT_EQ(drive.RunningImage(), before);
  // Even after a failure, only the fixture's handle is left open.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage() == before, !f.runsAfterReset);
  EXPECT_EQ(drive.FirmwareRevision(), f.runsAfterReset ? "V2.1.0.0" : "V2.0.0.1");
}

// Commit action 3 on a drive that needs a reset for activation: the
// controller answers "activation requires a conventional reset" (the
// miniport's driver fails the request for it, the bridge shows it). The
// image is committed: the update succeeds and the run is told to ask for a
// restart.
class ResetActivationTest : public Da5220Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(ResetActivationTest, CommittedImageWaitingForTheResetIsASuccess) {
  sim::Drive& drive = AddDrive({TransportOf(GetParam())});
  // Makes the standard commit need a reset before the drive runs the image.
  drive.MutableConfig().nvme.activationWithoutReset = false;
  Open(GetParam());
  const auto before = drive.RunningImage();
  const auto image = Image(kImageSize);
  EntryOptions o;
  o.standardPath = 1;
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, o)}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  // The context records that the committed image waits for a reset, while the result is still 255.
  EXPECT_TRUE(context_.imageAwaitsReset);
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.1.0.0");
}

// IRST is not listed, because that route takes the vendor path.
INSTANTIATE_TEST_SUITE_P(Routes, ResetActivationTest,
                         testing::Values(IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE));

// Download failures come before the 80 % line.
const std::string kAfterDownload = "\rupdate progress:40%";

// Failures before the download (revision, authorization, firmware information, ID table) return 6
// and print right after the 10 % line. Download, commit and update status failures return 5 and
// come after the 40 % line. "AuthorizationWithAnotherKey" gives the drive the key text for type
// 10, the number TypeOf gives "DM5216".
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        FaultCase{"RevisionQuery",
                  IF_NVME_STORAGE,
                  1,
                  "kind=property,nth=1,win=1117",
                  {},
                  6,
                  "\nError:Get firmware reversion error.\n\n"},
        FaultCase{
            "AuthorizationRefused", IF_NVME_STORAGE, 1, "",
            [](sim::Da5220Personality& p, sim::DriveConfig&) { p.Config().opensOnGoodResponse = false; }, 6,
            "\nError:Cmd Authorize error.\n\n"},
        FaultCase{
            "AuthorizationWithAnotherKey", IF_NVME_MINIPORT, 1, "",
            [](sim::Da5220Personality& p, sim::DriveConfig&) { p.Config().authKey = sim::FamilyKeyText(10); },
            6, "\nError:Cmd Authorize error.\n\n"},
        FaultCase{"AuthorizationWriteFails",
                  IF_NVME_BRIDGE,
                  1,
                  "nvme=0xFD,sub=0xA5,every,win=1117",
                  {},
                  6,
                  "\nError:Cmd Authorize error.\n\n"},
        // The flash parameters come with the firmware information.
        FaultCase{"FirmwareInformation",
                  IF_NVME_STORAGE,
                  1,
                  "nvme=0xFE,sub=0xA1,nth=3,every,win=1117",
                  {},
                  6,
                  "\nError:Get firmware reversion error.\n\n"},
        FaultCase{"FlashIdTable",
                  IF_NVME_IRST,
                  0,
                  "nvme=0xFE,sub=0x50,every,nvme_status=0x6",
                  {},
                  6,
                  "\nError:Get flash ID error.\n\n"},
        FaultCase{
            "StandardDownload",
            IF_NVME_BRIDGE,
            1,
            "nvme=0x11,nth=2,every,win=1117",
            {},
            5,
            kAfterDownload +
                "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n\n"},
        FaultCase{"StandardCommit",
                  IF_NVME_MINIPORT,
                  1,
                  "nvme=0x10,every,nvme_status=0x107",
                  {},
                  5,
                  kAfterDownload + "\nError:Fw Commit error.\n\n"},
        // The second code write fails once; the status read that follows
        // finds the image incomplete.
        FaultCase{
            "CodeWrite",
            IF_NVME_MINIPORT,
            0,
            "nvme=0xFD,sub=0x50,nth=3,win=1117",
            {},
            5,
            kAfterDownload + "\nError:download code error, Error:Update status error, status=0x102.\n.\n\n"},
        FaultCase{"UpdateStatusUnreadable",
                  IF_NVME_IRST,
                  0,
                  "nvme=0xFD,sub=0x50,nth=5,every,win=1117",
                  {},
                  5,
                  kAfterDownload + "\nError:download code error, Error:Read update status  error.\n\n"},
        FaultCase{
            "BadUpdateStatus", IF_NVME_STORAGE, 0, "",
            [](sim::Da5220Personality& p, sim::DriveConfig&) { p.Config().updateStatus = 0x55; }, 5,
            kAfterDownload + "\nError:download code error, Error:Update status error, status=0x55.\n.\n\n"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The entry fits, the image inside it does not: the drive's own check stops
// it on both paths.
class RefusedImageTest : public Da5220Test, public testing::WithParamInterface<std::uint8_t> {};

// The entry's ID text matches the drive, but the image carries "45DE98921072". The drive rejects
// it on both paths: the standard path fails at the commit, the vendor path at the update status
// 0x102. The result is 5 either way, and the image counts once as refused.
TEST_P(RefusedImageTest, DriveRefusesAnImageBuiltForAnotherFlash) {
  const std::uint8_t standardPath = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  EntryOptions o;
  o.standardPath = standardPath;
  const Captured c =
      UpdateFromPackage(WritePackage({FamilyEntry(Image(kImageSize, "V2.1.0.0", 7, "45DE98921072"), o)}));
  EXPECT_EQ(c.result, 5);
  EXPECT_EQ(
      c.out,
      std::string(kIdentified) +
          (standardPath ? "\nError:Fw Commit error.\n\n"
                        : "\nError:download code error, Error:Update status error, status=0x102.\n.\n\n"));
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(Drive().RefusedImages(), 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedImageTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<std::uint8_t>& info) {
                           return std::string(info.param ? "standard" : "vendor");
                         });

class LoadFailureTest : public Da5220Test, public testing::WithParamInterface<family_test::LoadCase> {};

// The loader's code becomes both the return value and the number in the message. No command
// reaches the drive, because reading the package fails before any drive access.
TEST_P(LoadFailureTest, ReturnsTheLoaderCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const std::string path = LoadFailurePath(GetParam().code, [&] {
    // deciphers to something that is not a package
    PackageDefinition definition;
    definition.entries = {FamilyEntry(Image(kImageSize))};
    // The changed magic makes the file fail as a package even when it deciphers.
    definition.magicOverride = std::array<std::uint8_t, 4>{'x', 'x', 'x', 'x'};
    return definition;
  });
  const Captured c = UpdateFromPackage(path);
  EXPECT_EQ(c.result, GetParam().code);
  EXPECT_EQ(c.out, "\nError:" + std::to_string(GetParam().code) + " Read Update file error.\n");
  EXPECT_TRUE(drive.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadFailureTest, family_test::LoadCases(), family_test::LoadCaseName);

}  // namespace
}  // namespace da5220_test
