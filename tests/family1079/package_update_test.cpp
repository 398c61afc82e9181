// The DL1079 family's package procedure end to end against simulated
// drives on both SATA transports: the whole update with PHY parameters and
// the revision record, entry selection, the PHY version rule, the chunk
// layout, the bounded status polling and every failure path.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "tests/family1079/family1079_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace dl1079_test {
namespace {

// (command, features) of every command the drive received, in order.
std::vector<std::pair<int, int>> VendorTrail(const sim::Drive& drive) {
  // Only taskfile commands are kept, as (command, features) pairs in the order the drive received
  // them.
  std::vector<std::pair<int, int>> trail;
  for (const sim::DecodedCommand& c : drive.Commands())
    if (c.kind == sim::CommandKind::kAtaTaskfile) trail.emplace_back(c.ata.command, c.ata.features);
  return trail;
}

// Each chunk the drive took reduced to its offset field and sector count, for comparison with
// literal lists.
std::vector<std::pair<std::uint32_t, std::uint16_t>> Chunks(sim::Dl1079Personality& p) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> chunks;
  for (const sim::Dl1079CodeChunk& c : p.CodeChunks()) chunks.emplace_back(c.offsetField, c.sectors);
  return chunks;
}

class PackageUpdateTest : public Dl1079Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(PackageUpdateTest, UpdatesTheDriveAndRecordsTheNewRevision) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto before = drive.RunningImage();
  // The drive's firmware information area before the update; the expected record below is
  // assembled from it.
  const auto infoBefore = Personality().FwInfoArea();
  const auto image = FamilyImage();

  // WritePackage writes a one-entry package into the fixture's directory, and UpdateFromPackage
  // runs the family's package procedure on it.
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}));

  EXPECT_EQ(c.result, 0);
  // Unlike the image path, a successful package update prints only the progress line.
  EXPECT_EQ(c.out, kProgressDone);
  // Identify, challenge, response, status, configuration, flash ID, PHY,
  // four chunks, three status polls, firmware information.
  EXPECT_THAT(
      VendorTrail(drive),
      ElementsAre(std::pair(0xEC, 0xD0), std::pair(0xFC, 0x76), std::pair(0xFD, 0x77), std::pair(0xFC, 0xD0),
                  std::pair(0xFC, 0xA0), std::pair(0xFC, 0xB1), std::pair(0xFD, 0x97), std::pair(0xFD, 0x8C),
                  std::pair(0xFD, 0x8C), std::pair(0xFD, 0x8C), std::pair(0xFD, 0x8C), std::pair(0xFC, 0xD0),
                  std::pair(0xFC, 0xD0), std::pair(0xFC, 0xD0), std::pair(0xFD, 0xAC)));
  // 200 KiB in chunks of 128 sectors: offset fields 400h-403h.
  EXPECT_THAT(Chunks(Personality()), ElementsAre(std::pair(0x400u, 128), std::pair(0x401u, 128),
                                                 std::pair(0x402u, 128), std::pair(0x403u, 16)));
  // 200 KiB is 400 whole sectors (128 + 128 + 128 + 16), so the drive received the image without
  // padding.
  EXPECT_EQ(Personality().ReceivedCode(), image);
  // Three status polls in the trail, 1000 ms slept before each: 3000 ms.
  EXPECT_EQ(sim_.SleptMs(), 3000u);  // one second before each status poll

  // The PHY parameters went to the drive whole.
  ASSERT_TRUE(Personality().PhyParameters().has_value());
  // Compared with a freshly built default PhyBlock(), the same block FamilyEntry put into section
  // 1.
  EXPECT_THAT(*Personality().PhyParameters(), ElementsAreArray(PhyBlock()));

  // The record: configuration bytes 128-249, two zero bytes, 252-267, the
  // new revision, zeros.
  ASSERT_EQ(Personality().FwInfoRecords().size(), 1u);
  std::array<std::uint8_t, 512> record{};
  // FwInfoArea starts at configuration byte 128, so its first 122 bytes are bytes 128-249 and its
  // offset 124 is byte 252; the 16 copied bytes end at record offset 139, and the revision follows
  // at 140.
  std::copy_n(infoBefore.begin(), 122, record.begin());
  std::copy_n(infoBefore.begin() + 124, 16, record.begin() + 124);
  std::memcpy(record.data() + 140, kNewRevision, 8);
  EXPECT_EQ(Personality().FwInfoRecords()[0], record);
  // The recorded revision is reported at once, before any power cycle, through both the drive and
  // GetFwRevision.
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  ASSERT_NE(command_.GetFwRevision(), nullptr);
  EXPECT_STREQ(command_.revisionText, kNewRevision);

  // The new code runs from the next power cycle, exactly as sent.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.ActivationCount(), 1);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  // The version is read from the new code, so it changes only once the power cycle has activated
  // it.
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.versionText, kNewVersion);
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// KindParamName names each instance after its interface kind.
INSTANTIATE_TEST_SUITE_P(Transports, PackageUpdateTest, testing::Values(IF_ATA, IF_SAT),
                         family_test::KindParamName);

// A package whose new revision is the running one (filled to 8 characters
// with blanks, letter case ignored) needs no record.
TEST_F(Dl1079Test, SameRevisionIsNotRecordedAgain) {
  // The drive reports the 6-character "DL79R1"; the entry's "dl79r1  " is the same revision once
  // blank-filled to 8 and compared without letter case, so no record is written.
  sim::Drive& drive =
      AddDrive({sim::Transport::kAta}, [](sim::DriveConfig& c) { c.firmwareRevision = "DL79R1"; });
  Open(IF_ATA);
  EntryDefinition entry = FamilyEntry();
  entry.newFwRever = "dl79r1  ";

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressDone);
  EXPECT_TRUE(Personality().FwInfoRecords().empty());
  // The code is still downloaded and waits for the next power cycle.
  EXPECT_TRUE(Personality().PendingImage().has_value());
  EXPECT_EQ(drive.FirmwareRevision(), "DL79R1");
}

// ---------------------------------------------------------------------------
// PHY parameters: only for a running firmware later than 1.26.0
// ---------------------------------------------------------------------------

struct PhyCase {
  // Running firmware version, blank-filled to 8 characters; it is also made the entry's only
  // version name so the entry always fits.
  const char* version;
  bool hasPhy;
  // Whether the drive should have taken exactly one PHY write.
  bool written;
};

class PhyRuleTest : public Dl1079Test, public testing::WithParamInterface<PhyCase> {};

TEST_P(PhyRuleTest, WritesPhyParametersOnlyWhenTheRunningFirmwareTakesThem) {
  const PhyCase& p = GetParam();
  AddDrive({sim::Transport::kAta});
  sim::Dl1079Identity id;
  id.version = p.version;
  Personality().SetIdentity(id);
  Open(IF_ATA);
  EntryDefinition entry = FamilyEntry(FamilyImage(), p.hasPhy);
  entry.versionNames = {p.version};

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressDone);
  EXPECT_EQ(Personality().PhyWrites(), p.written ? 1 : 0);
  // All four code chunks go out whether or not PHY parameters were written.
  EXPECT_EQ(Personality().CodeChunks().size(), 4u);
}

// 1.26.0 itself and the lower 1.25.99 and 0.99.99 get no PHY write; 1.26.1, 1.27.0 and 2.0.0 do;
// an entry without a PHY section writes none whatever the version.
INSTANTIATE_TEST_SUITE_P(Versions, PhyRuleTest,
                         testing::Values(PhyCase{"V1.26.0 ", true, false}, PhyCase{"V1.26.1 ", true, true},
                                         PhyCase{"V1.27.0 ", true, true}, PhyCase{"V2.0.0  ", true, true},
                                         PhyCase{"V1.25.99", true, false}, PhyCase{"V0.99.99", true, false},
                                         PhyCase{"V1.27.00", false, false}),
                         [](const testing::TestParamInfo<PhyCase>& info) {
                           // Name is the version without non-alphanumeric characters plus the PHY
                           // flag, e.g. "V1.26.0 " with a PHY section gives "V1260_phy".
                           std::string name = info.param.version;
                           name.erase(std::remove_if(name.begin(), name.end(),
                                                     [](char ch) {
                                                       return !std::isalnum(static_cast<unsigned char>(ch));
                                                     }),
                                      name.end());
                           return name + (info.param.hasPhy ? "_phy" : "_nophy");
                         });

// ---------------------------------------------------------------------------
// Entry selection
// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  std::function<void(EntryDefinition&)> change;  // on the first of two entries
  // Package header value; as the cases show, 1 waives the chip count check but not the flash ID
  // check.
  std::uint32_t headerValue;
  bool firstChosen;
};

class SelectionTest : public Dl1079Test, public testing::WithParamInterface<SelectionCase> {};

// The first entry is changed; the second always fits. The drive ends up
// running the image of the entry chosen.
TEST_P(SelectionTest, TakesTheFirstEntryThatFits) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kSat});
  Open(IF_SAT);
  // Fills 1 and 2 make the two images differ, so the running image shows which entry was taken.
  const auto first = FamilyImage(kImageSize, kNewVersion, 1);
  const auto second = FamilyImage(kImageSize, kNewVersion, 2);
  EntryDefinition a = FamilyEntry(first);
  s.change(a);
  PackageDefinition package;
  package.headerValue = s.headerValue;
  package.entries = {a, FamilyEntry(second)};

  const Captured c = UpdateFromPackage(WritePackage(package));

  EXPECT_EQ(c.result, 0);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), s.firstChosen ? first : second);
}

// FamilyEntry lists "v1.27.00" in lower case and still fits the drive's "V1.27.00", so version
// names are compared ignoring case, while a firmware name differing only in case ("dl79-tlc-b27a")
// fits no longer.
INSTANTIATE_TEST_SUITE_P(
    Entries, SelectionTest,
    testing::Values(
        SelectionCase{"fits", [](EntryDefinition&) {}, 0, true},
        SelectionCase{"other_family", [](EntryDefinition& e) { e.ctrlName = "DL1092"; }, 0, false},
        SelectionCase{"other_flash_id", [](EntryDefinition& e) { e.flashIdText = "983C98B376F3"; }, 0, false},
        SelectionCase{"other_chip_count", [](EntryDefinition& e) { e.chipCount = 4; }, 0, false},
        SelectionCase{"chip_count_waived", [](EntryDefinition& e) { e.chipCount = 4; }, 1, true},
        SelectionCase{"flash_id_checked_when_waived",
                      [](EntryDefinition& e) { e.flashIdText = "983C98B376F3"; }, 1, false},
        SelectionCase{"firmware_name_missing", [](EntryDefinition& e) { e.flashNames = "DL79-QLC-B17A"; }, 0,
                      false},
        SelectionCase{"firmware_name_case_differs",
                      [](EntryDefinition& e) { e.flashNames = "dl79-tlc-b27a"; }, 0, false},
        SelectionCase{"version_not_listed", [](EntryDefinition& e) { e.versionNames = {"V1.26.00"}; }, 0,
                      false},
        // Only the first versionNameCount names count.
        SelectionCase{"version_beyond_count",
                      [](EntryDefinition& e) {
                        // With a count of 1 only "V1.26.00" is looked at, which is not the running
                        // version.
                        e.versionNames = {"V1.26.00", "V1.27.00"};
                        e.versionNameCount = 1;
                      },
                      0, false},
        // Seven characters do not equal the blank-filled eight of the drive.
        SelectionCase{"version_short", [](EntryDefinition& e) { e.versionNames = {"V1.27.0"}; }, 0, false}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST_F(Dl1079Test, NoFittingEntryIsResultEight) {
  sim::Drive& drive = AddDrive();
  Open(IF_ATA);
  EntryDefinition entry = FamilyEntry();
  // Only V1.26.00 is listed while the drive runs V1.27.00, so no entry fits; the line gives the
  // drive's values and nothing is written.
  entry.versionNames = {"V1.26.00"};

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 8);
  EXPECT_EQ(c.out,
            "\nError: 8 update file can not update current fw(Current fname=DL79-TLC-B27A ver=V1.27.00,"
            "fwRever=DL79R100, flashid=983C98B376F2, chip=8).\n");
  EXPECT_EQ(Personality().PhyWrites(), 0);
  EXPECT_TRUE(Personality().CodeChunks().empty());
  EXPECT_EQ(drive.FirmwareRevision(), kRevision);
}

// A flash ID table without a used slot gives an empty ID text, which fits
// no entry (the chip total is 0 as well here, so the totals agree).
TEST_F(Dl1079Test, EmptyFlashIdTableFitsNoEntry) {
  AddDrive();
  sim::Dl1079Identity id;
  // No channels give a chip total of 0 and leave no used slot in the flash ID table.
  id.channels = 0;
  Personality().SetIdentity(id);
  Open(IF_ATA);
  EntryDefinition entry = FamilyEntry();
  entry.flashIdText = "";
  entry.chipCount = 0;

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 8);
  EXPECT_EQ(c.out,
            "\nError: 8 update file can not update current fw(Current fname=DL79-TLC-B27A ver=V1.27.00,"
            "fwRever=DL79R100, flashid=, chip=0).\n");
}

// The ID text comes from 16 x k for the first used slot k; slots of all
// FFh bytes do not count.
TEST_F(Dl1079Test, FlashIdTextOfTheFirstUsedSlot) {
  AddDrive();
  sim::Dl1079Identity identity;  // CH 1 x CE 2: two chips
  // CH 1 x CE 2 gives 2 chips, matching entry.chipCount below.
  identity.channels = 1;
  identity.chipEnables = 2;
  Personality().SetIdentity(identity);
  auto& table = Personality().FlashIdTable();
  table.fill(0);
  std::fill_n(table.begin(), 8, 0xFF);  // slot 0: unused
  const std::uint8_t slot1[8] = {0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0, 0};
  std::copy(std::begin(slot1), std::end(slot1), table.begin() + 8);
  const std::uint8_t slot2[6] = {0x2C, 0xA4, 0x64, 0x32, 0xAA, 0x04};  // at 16 x 1
  // Slot 0 (bytes 0-7) is all FFh, so slot 1 (bytes 8-15) is the first used, k = 1, and the text
  // is the six bytes at 16 x 1 in hex, "2CA46432AA04", not the bytes of slot 1 itself.
  std::copy(std::begin(slot2), std::end(slot2), table.begin() + 16);
  Open(IF_ATA);
  EntryDefinition entry = FamilyEntry();
  entry.flashIdText = "2CA46432AA04";
  entry.chipCount = 2;

  const Captured c = UpdateFromPackage(WritePackage({entry}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressDone);
}

// ---------------------------------------------------------------------------
// Chunk layout: a final partial sector goes whole, zero-padded
// ---------------------------------------------------------------------------

struct ChunkCase {
  const char* name;
  std::size_t size;
  // Transfer size in bytes passed to the update; 0 takes the default of 65536 bytes, 128 sectors
  // per chunk.
  std::uint32_t mode;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> chunks;
};

class ChunkLayoutTest : public Dl1079Test, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkLayoutTest, SendsEveryImageByte) {
  const ChunkCase& k = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  const auto image = FamilyImage(k.size);

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}), k.mode);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressDone);
  EXPECT_EQ(Chunks(Personality()), k.chunks);
  // Padded holds the image rounded up to whole sectors with zeros.
  EXPECT_EQ(Personality().ReceivedCode(), Padded(image));
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Padded(image));
}

// 3 x 512 + 100 = 1636 bytes need 4 sectors: one chunk of 4 by default, or two chunks of 2 at 1024
// bytes per chunk. 65537 bytes need 129 sectors: 128 + 1. 1536 bytes at 512 bytes per chunk give
// three one-sector chunks, 300h-302h.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkLayoutTest,
    testing::Values(ChunkCase{"partial_sector", 3 * 512 + 100, 0, {{0x100, 4}}},
                    ChunkCase{
                        "partial_sector_in_second_chunk", 3 * 512 + 100, 1024, {{0x200, 2}, {0x201, 2}}},
                    ChunkCase{"whole_chunks", 2 * 65536, 0, {{0x200, 128}, {0x201, 128}}},
                    ChunkCase{"one_byte_past_a_chunk", 65536 + 1, 0, {{0x200, 128}, {0x201, 1}}},
                    // Transfer sizes below one sector, or of 65536 sectors and more,
                    // take the default.
                    ChunkCase{"mode_below_a_sector", 3 * 512 + 100, 100, {{0x100, 4}}},
                    ChunkCase{"mode_beyond_16_bits", 3 * 512 + 100, 65536u * 512, {{0x100, 4}}},
                    ChunkCase{"mode_of_one_sector", 1536, 512, {{0x300, 1}, {0x301, 1}, {0x302, 1}}}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Status polling
// ---------------------------------------------------------------------------

// A drive that never reports the end of its update is given up after 600
// polls, one second apart; the progress line stops at 96 %.
TEST_F(Dl1079Test, StatusPollingStopsAfterSixHundredPolls) {
  sim::Drive& drive = AddDrive();
  // Set before Open, so the drive never reports an end for the update that follows.
  Personality().Behaviour().neverFinishes = true;
  Open(IF_ATA);

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry()}));

  // Result 5: the code update failed after the download.
  EXPECT_EQ(c.result, 5);
  std::string expected;
  // 600 polls print only the twelve steps 8 to 96 %: each busy poll adds 8 until the steps stop at
  // 96.
  for (int p = 8; p < 100; p += 8) expected += "\rupdate progress: " + std::to_string(p) + "%";
  expected +=
      "\nError:Update Fw code update status not finished after 600 polls.\nError:Update code 0 error.\n";
  EXPECT_EQ(c.out, expected);
  // One status read belongs to the challenge exchange, the other 600 are polls.
  EXPECT_EQ(Personality().StatusReads(), 1 + 600);  // the challenge exchange's read, then the polls
  EXPECT_EQ(sim_.SleptMs(), 600u * 1000);
  EXPECT_TRUE(Personality().FwInfoRecords().empty());
  EXPECT_EQ(drive.FirmwareRevision(), kRevision);
}

TEST_F(Dl1079Test, SlowDriveIsPolledUntilItFinishes) {
  AddDrive();
  // Twenty busy polls and one finished poll: 21 polls and 21000 ms slept, with the progress again
  // held at 96 % until the final 100 %.
  Personality().Behaviour().busyPolls = 20;
  Open(IF_ATA);

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry()}));

  EXPECT_EQ(c.result, 0);
  std::string expected;
  for (int p = 8; p < 100; p += 8) expected += "\rupdate progress: " + std::to_string(p) + "%";
  EXPECT_EQ(c.out, expected + "\rupdate progress: 100%\n");
  EXPECT_EQ(sim_.SleptMs(), 21u * 1000);
}

// ---------------------------------------------------------------------------
// Failure paths
// ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(Dl1079Test&, sim::Dl1079Personality&)> arrange;
  std::function<void(PackageDefinition&)> package;  // may be empty
  // Return code of the procedure: 6 for failures up to the chip total check, 5 for PHY and code
  // failures, 1 for an unreadable package or an empty image.
  int result;
  std::string out;
  std::size_t chunks;  // code chunks the drive took
  bool phyWritten;
};

class FailureTest : public Dl1079Test, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PrintsItsLineAndLeavesTheDrive) {
  const FailureCase& f = GetParam();
  sim::Drive& drive = AddDrive();
  Open(IF_ATA);
  const auto before = drive.RunningImage();
  // arrange runs after Open, so faults and settings apply to the update itself.
  f.arrange(*this, Personality());
  PackageDefinition package;
  package.entries = {FamilyEntry()};
  // The package change is optional; an empty function leaves the one fitting entry as built.
  if (f.package) f.package(package);

  const Captured c = UpdateFromPackage(WritePackage(package));

  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(c.out, f.out);
  EXPECT_EQ(Personality().CodeChunks().size(), f.chunks);
  EXPECT_EQ(Personality().PhyWrites(), f.phyWritten ? 1 : 0);
  // Nothing recorded, nothing to run after a power cycle.
  EXPECT_TRUE(Personality().FwInfoRecords().empty());
  EXPECT_FALSE(Personality().PendingImage().has_value());
  EXPECT_EQ(drive.FirmwareRevision(), kRevision);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Progress of the two busy polls the drive makes before reporting its final state.
const std::string kBusy = "\rupdate progress: 8%\rupdate progress: 16%";

// In status_read_fails the first FCh/D0h read is the challenge exchange's, the second is the first
// poll (printing 8 %), and the third fails. image_refused_by_the_drive zeroes the first image
// byte, and the drive reports 31h after taking all four chunks.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    testing::Values(
        FailureCase{"revision_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xEC, 0xD0); },
                    {},
                    6,
                    "Error:Get firmware reversion error.\n",
                    0,
                    false},
        FailureCase{"challenge_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFC, 0x76); },
                    {},
                    6,
                    "Error:Cmd Authorize error\n",
                    0,
                    false},
        FailureCase{"response_write_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFD, 0x77); },
                    {},
                    6,
                    "Error:Cmd Authorize error\n",
                    0,
                    false},
        FailureCase{"challenge_refused",
                    [](Dl1079Test&, sim::Dl1079Personality& p) { p.Config().opensOnGoodResponse = false; },
                    {},
                    6,
                    "Error:Cmd Authorize error\n",
                    0,
                    false},
        FailureCase{"configuration_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFC, 0xA0); },
                    {},
                    6,
                    "Error:Get Config data table error, errcode=E.\n",
                    0,
                    false},
        FailureCase{"flash_id_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFC, 0xB1); },
                    {},
                    6,
                    "Error:Get flash ID error.\n",
                    0,
                    false},
        FailureCase{"chip_total_differs",
                    [](Dl1079Test&, sim::Dl1079Personality& p) {
                      // Six chips from the identity against CE 4 x CH 2 = 8 from the flash
                      // parameters stops the update with result 6.
                      sim::Dl1079Identity id;
                      id.chips = 6;
                      p.SetIdentity(id);
                    },
                    {},
                    6,
                    "Error:Chip total from id(6) not equal chip total from flash param(CE:4 CH:2 total:8)",
                    0,
                    false},
        FailureCase{"phy_block_sum_wrong", [](Dl1079Test&, sim::Dl1079Personality&) {},
                    [](PackageDefinition& p) { p.entries[0].sections[1].data[511] ^= 1; }, 5,
                    "\nError:PHY Paramter from PKG is not right.\n", 0, false},
        FailureCase{"phy_block_signature_wrong", [](Dl1079Test&, sim::Dl1079Personality&) {},
                    [](PackageDefinition& p) { p.entries[0].sections[1].data[0] = 'X'; }, 5,
                    "\nError:PHY Paramter from PKG is not right.\n", 0, false},
        // A PHY block said to lie outside the package (length 0, so the
        // loader does not look at it) is refused, not read.
        FailureCase{"phy_block_outside_package", [](Dl1079Test&, sim::Dl1079Personality&) {},
                    [](PackageDefinition& p) {
                      p.entries[0].sections[1].offsetOverride = 0xFFFFFF00u;
                      p.entries[0].sections[1].lengthOverride = 0;
                    },
                    5, "\nError:PHY Paramter from PKG is not right.\n", 0, false},
        FailureCase{"phy_write_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFD, 0x97); },
                    {},
                    5,
                    "\nError:write PHY Paramter cmd error, errcode=E.\n",
                    0,
                    false},
        // The second chunk fails; the drive, asked for its status before the
        // last chunk, ends the download unfinished.
        FailureCase{
            "code_write_fails",
            [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFD, 0x8C, 2); },
            {},
            5,
            "\nError:Update Fw code error, errcode=E.\n"
            "\nError:Update Fw code update status is Failed, FinalErrCode=0xCError:Update code 0 error.\n",
            1,
            true},
        // A drive reporting finished after a failed chunk: still a failure,
        // without the 100 % line.
        FailureCase{"code_write_fails_drive_says_finished",
                    [](Dl1079Test& t, sim::Dl1079Personality& p) {
                      // The fourth and last chunk fails after three were taken; the forced
                      // finished state still ends in result 5, without the 100 % line.
                      t.FailCommand(0xFD, 0x8C, 4);
                      p.Behaviour().forcedState = sim::kDl1079StateFinished;
                    },
                    {},
                    5,
                    "\nError:Update Fw code error, errcode=E.\nError:Update code 0 error.\n",
                    3,
                    true},
        FailureCase{
            "update_status_failed",
            [](Dl1079Test&, sim::Dl1079Personality& p) { p.Behaviour().failWith = 0x5A; },
            {},
            5,
            kBusy + "\nError:Update Fw code update status is Failed, FinalErrCode=0x5AError:Update code 0 "
                    "error.\n",
            4,
            true},
        FailureCase{
            "image_refused_by_the_drive", [](Dl1079Test&, sim::Dl1079Personality&) {},
            [](PackageDefinition& p) { p.entries[0].sections[0].data[0] = 0; }, 5,
            kBusy + "\nError:Update Fw code update status is Failed, FinalErrCode=0x31Error:Update code 0 "
                    "error.\n",
            4, true},
        FailureCase{"status_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFC, 0xD0, 3); },
                    {},
                    5,
                    "\rupdate progress: 8%\nError:Update Fw code read update status error, errcode=E.\n"
                    "Error:Update code 0 error.\n",
                    4,
                    true},
        // An image too short to download is refused before
        // anything is written, PHY parameters included.
        FailureCase{"image_empty", [](Dl1079Test&, sim::Dl1079Personality&) {},
                    [](PackageDefinition& p) { p.entries[0].sections[0].data.clear(); }, 1,
                    "Error:image of 0 bytes is too short to download.\n", 0, false},
        FailureCase{"package_invalid", [](Dl1079Test&, sim::Dl1079Personality&) {},
                    [](PackageDefinition& p) {
                      // A wrong magic makes the package load fail with code 1, which the run
                      // passes on as its result.
                      p.magicOverride = std::array<std::uint8_t, 4>{'x', 'x', 'x', 'x'};
                    },
                    1, "Error:1 Read Update file error.\n", 0, false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(Dl1079Test, RecordingFailureIsResultNine) {
  sim::Drive& drive = AddDrive();
  Open(IF_SAT);
  // FDh with features ACh is the firmware information write, the last command of a successful run.
  FailCommand(0xFD, 0xAC);
  const auto image = FamilyImage();

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}));

  // Result 9 is given only once the code has already been downloaded.
  EXPECT_EQ(c.result, 9);
  EXPECT_EQ(c.out, std::string(kProgressDone) + "\nError:UpdateFwInfo error after update Fw, errcode=E.\n");
  // The code is on the drive; only the revision record is missing.
  EXPECT_TRUE(Personality().FwInfoRecords().empty());
  EXPECT_EQ(drive.FirmwareRevision(), kRevision);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
}

TEST_F(Dl1079Test, PackageLoadCodesPassThrough) {
  AddDrive();
  Open(IF_ATA);
  // none.pkg was never written; load code 2 passes through and no command reaches the drive, so
  // the package is loaded before the drive is touched.
  const Captured c = UpdateFromPackage((dir_ / "none.pkg").string());
  EXPECT_EQ(c.result, 2);
  EXPECT_EQ(c.out, "Error:2 Read Update file error.\n");
  EXPECT_TRUE(drive_->Commands().empty());
}

// A configuration table whose read failed is still used when it carries
// its signature; a successful read is used without looking at it.
TEST_F(Dl1079Test, ConfigurationSignatureIsOnlyLookedAtAfterAFailedRead) {
  AddDrive();
  // The same setting makes the version query fail, while the update, whose configuration read
  // succeeds, does not look at the signature.
  Personality().Behaviour().signatureOk = false;
  Open(IF_ATA);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry()}));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kProgressDone);
}

}  // namespace
}  // namespace dl1079_test
