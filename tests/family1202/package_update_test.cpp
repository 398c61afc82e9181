// The TK1202 family's package procedure end to end against simulated
// drives: both download paths on every NVMe transport the procedure uses,
// entry selection, the image checks, and every failure path by injected
// faults.
#include <algorithm>

#include "tests/family1202/family1202_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace tk1202_test {
namespace {

// 3 * 4096 + 1000 = 13288 bytes. That makes four transfers on either path, and the last one's 1000
// bytes are padded to two 512-byte sectors on the vendor path.
constexpr std::size_t kImageSize = 3 * 4096 + 1000;  // a partial last transfer

using family_test::PathCase;
using family_test::PathCaseName;

// PathCase pairs a transport kind with standardPath, and NvmePathCases supplies the combinations.
class PackagePathTest : public Tk1202Test, public testing::WithParamInterface<PathCase> {};

TEST_P(PackagePathTest, UpdatesTheDriveToExactlyTheImage) {
  const PathCase p = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(p.kind)});
  Open(p.kind);
  const auto image = FamilyImage(kImageSize, "ZS03");
  const std::string path = WritePackage({FamilyEntry(image, "TK1202", p.standardPath)});

  const Captured c = UpdateFromPackage(path);

  // The package procedure reports success as 255, unlike the image update, which returns 0.
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_EQ(drive.RunningImage(), image);
  // Exactly one activation shows the image was committed once.
  EXPECT_EQ(drive.ActivationCount(), 1);
  EXPECT_EQ(drive.FirmwareRevision(), "ZS03    ");
  EXPECT_EQ(Personality().Identity().version, "ZS03");
  EXPECT_EQ(Personality().InfoText(), sim::Tk1202InfoText("TK1202", "ZS03", "SIMFLASH", "TEST"));
  // The information log is read exactly once per successful update.
  EXPECT_EQ(Personality().InfoLogReads(), 1);
  // Only the drive handle is open: every storage-port handle was closed.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);

  // The revision query after the update reports the new firmware.
  ASSERT_NE(command_.GetFwRevision(), nullptr);
  EXPECT_STREQ(command_.revisionText, "ZS03    ");

  // IRST always takes the vendor path whatever standardPath says. Other transports take it only
  // when standardPath is 0.
  const bool vendor = p.standardPath == 0 || p.kind == IF_NVME_IRST;
  if (vendor) {
    // Four 4096-byte transfers, the last one of 1000 bytes in two sectors,
    // then the commit block FFh E5h 45h 01h 03h.
    const auto blocks = Exchange(0xC1, 0xFF);
    // Five FFh-coded blocks: four transfer headers for the 13288 bytes, then the commit block.
    ASSERT_EQ(blocks.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& b = blocks[i].dataToDevice;
      ASSERT_GE(b.size(), 11u);
      // The dword count is zero-based. 4096 bytes are 1024 dwords, giving 0x3FF, and the last 1000
      // bytes are 250 dwords, giving 249 (0xF9).
      const std::uint32_t dwords = i < 3 ? 0x3FF : 1000 / 4 - 1;
      // Bytes 5 and 6 carry the count high byte first. Byte 9 is bits 8 to 15 of the dword offset
      // 1024 * i, so transfer 1 gives 0x04 and transfer 3 (3072 dwords) gives 0x0C.
      EXPECT_THAT(
          std::vector<std::uint8_t>(b.begin(), b.begin() + 11),
          ElementsAre(0xFF, 0xE5, 0x44, 0, 0, dwords >> 8, dwords & 0xFF, 0, 0, (1024 * i) >> 8 & 0xFF, 0))
          << "transfer " << i;
    }
    const auto& commit = blocks[4].dataToDevice;
    // Byte 4 is 3 here, and the image runs without a power cycle. The commitOption 0 test sends 1
    // and needs a reset.
    EXPECT_THAT(std::vector<std::uint8_t>(commit.begin(), commit.begin() + 6),
                ElementsAre(0xFF, 0xE5, 0x45, 1, 3, 0));
    const auto data = Exchange(0xC1, 0x44);
    ASSERT_EQ(data.size(), 4u);
    // CDW10 counts dwords and CDW15 counts sectors: 0x400 = 1024 dwords = 4096 bytes = 8 sectors
    // of 512.
    EXPECT_EQ(data[0].Cdw(10), 0x400u);
    EXPECT_EQ(data[0].Cdw(15), 8u);
    // 0x100 = 256 dwords = 1024 bytes, the 1000 image bytes plus 24 padding bytes.
    EXPECT_EQ(data[3].Cdw(10), 0x100u);  // two zero-padded sectors
    EXPECT_EQ(data[3].Cdw(15), 2u);
    // The total simulated sleep depends on the path: 1000 ms on the vendor path against 200 ms on
    // the standard one.
    EXPECT_EQ(sim_.SleptMs(), 1000u);
  } else {
    // Standard download in 4096-byte segments (the last one 1000 bytes),
    // then one activation: slot 1, commit action 1 (value 9) through the
    // storage firmware request, action 3 (value 25) elsewhere.
    const auto downloads = Received(0x11);
    ASSERT_EQ(downloads.size(), 4u);
    // CDW10 is the zero-based dword count, 1000 / 4 - 1 = 249. CDW11 is the dword offset, 3 * 1024
    // = 3072, i.e. byte 12288, as in the NVMe Firmware Image Download command.
    EXPECT_EQ(downloads[3].Cdw(10), 1000u / 4 - 1);
    EXPECT_EQ(downloads[3].Cdw(11), 3u * 1024);
    const auto commits = Received(0x10);
    ASSERT_EQ(commits.size(), 1u);
    if (p.kind == IF_NVME_STORAGE) {
      // On the storage transport the activation travels as a storage firmware-activate request
      // rather than a raw 10h command.
      EXPECT_EQ(commits[0].kind, sim::CommandKind::kStorageFwActivate);
      EXPECT_EQ(commits[0].firmware.flags, 1u);
      EXPECT_EQ(commits[0].firmware.slot, 1u);
    } else {
      // 25 = (3 << 3) | 1: commit action 3 in bits 5:3 and slot 1 in bits 2:0.
      EXPECT_EQ(commits[0].Cdw(10), 25u);
    }
    // The standard path sends no vendor FFh blocks at all.
    EXPECT_TRUE(Exchange(0xC1, 0xFF).empty());
    EXPECT_EQ(sim_.SleptMs(), 200u);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PackagePathTest, family_test::NvmePathCases(), PathCaseName);

TEST_F(Tk1202Test, ImageOfWholeTransfersTakesExactlyThatMany) {
  sim::Drive& drive = AddDrive({sim::Transport::kIrst});
  Open(IF_NVME_IRST);
  // 6 * 4096 = 24576 bytes divide evenly, so there are exactly six data exchanges and no empty
  // trailing transfer.
  const auto image = FamilyImage(6 * 4096, "ZS03");
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, "TK1202", 0)}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(Exchange(0xC1, 0x44).size(), 6u);
  EXPECT_EQ(drive.RunningImage(), image);
}

TEST_F(Tk1202Test, VendorCommitWhenCommitOptionIsZero) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  // commitOption 0 selects the vendor commit, although FamilyEntry defaults standardPath to 1.
  command_.commitOption = 0;
  const auto before = drive.RunningImage();
  const auto image = FamilyImage(kImageSize, "ZS03");

  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}));

  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_TRUE(Received(0x10).empty());  // no standard commit
  const auto blocks = Exchange(0xC1, 0xFF);
  // Only one FFh block, the commit, so the download itself sent no FFh-coded transfer headers.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_THAT(std::vector<std::uint8_t>(blocks[0].dataToDevice.begin(), blocks[0].dataToDevice.begin() + 5),
              ElementsAre(0xFF, 0xE5, 0x45, 1, 1));
  // Commit action 1: the new image runs after the next reset.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "ZS03    ");
}

// ---------------------------------------------------------------------------
// Families and entry selection
// ---------------------------------------------------------------------------

TEST_F(Tk1202Test, TK1602DriveTakesTK1602Entry) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "TK1602");
  Open(IF_NVME_STORAGE, 15, "TK1602");
  // The fill values 1 and 2 make the two images differ, so the running image shows which entry was
  // taken.
  const auto wrong = FamilyImage(kImageSize, "ZS03", "TK1202", "SIMFLASH", 1);
  const auto right = FamilyImage(kImageSize, "ZS03", "TK1602", "SIMFLASH", 2);
  const Captured c =
      UpdateFromPackage(WritePackage({FamilyEntry(wrong, "TK1202"), FamilyEntry(right, "TK1602")}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_EQ(drive.RunningImage(), right);
}

TEST_F(Tk1202Test, DM1202EntryOnDriveWithDM1202Information) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  // The identity uses the DM1202 form, with a twelve-character version the entry lists in lower
  // case.
  sim::Tk1202Identity id;
  id.version = "DM1202V0102A";
  id.dm1202Form = true;
  Personality().SetIdentity(drive, id);
  Open(IF_NVME_STORAGE);
  // This image is one 4096-byte block longer, with the DM1202 block 16 bytes past
  // kDM1202ImageInfoOffset.
  const auto image = sim::MakeTk1202Image(kImageSize + 4096, sim::Dm1202InfoText("DM1202V0103A", "SIMFLASH"),
                                          sim::kDM1202ImageInfoOffset + 16, 5);
  EntryDefinition entry = FamilyEntry(image, "DM1202", 1, {"dm1202v0102a"}, "SIMFLASH");
  // The twelve-character version name is written in the wide name slots.
  entry.wideVersionNames = true;
  // The revision the drive reports afterwards: the first eight characters
  // of the version, the same as before; the commit's check takes the
  // entry's word for it.
  entry.newFwRever = "DM1202V0";
  const Captured c = UpdateFromPackage(WritePackage({entry}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_EQ(drive.RunningImage(), image);
  // The drive's version after the update is the one in the new image's DM1202 block.
  EXPECT_EQ(Personality().Identity().version, "DM1202V0103A");
  EXPECT_EQ(drive.FirmwareRevision(), "DM1202V0");
}

// DM1602 images are stored TEA-enciphered; the drive is identified by its
// firmware-information block after authorization with its key.
TEST_F(Tk1202Test, DM1602DriveAuthorizesAndRunsTheStoredImage) {
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport}, "DM1602");
  Open(IF_NVME_MINIPORT, 16, "DM1602");
  auto image = FamilyImage(kImageSize, "ZS03", "DM1602");
  // The image is enciphered in place before packaging, so the package stores the enciphered bytes.
  sim::EncipherDm1602Image(image);
  // A blank version name matches: DM1602 drives have no compare text.
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, "DM1602", 0, {"ZS09", "        "})}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_TRUE(Personality().VendorMode());
  // One authorization attempt, which succeeded and left the drive in vendor mode.
  EXPECT_EQ(Personality().AuthorizationAttempts(), 1);
  // The package buffer was left as stored: the drive got the enciphered bytes.
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(Personality().Identity().version, "ZS03");
  // No information-log read is needed on this family.
  EXPECT_EQ(Personality().InfoLogReads(), 0);
}

TEST_F(Tk1202Test, DM1602DriveMatchesItsVersionText) {
  AddDrive({sim::Transport::kStorage}, "DM1602");
  Open(IF_NVME_STORAGE, 16, "DM1602");
  auto image = FamilyImage(kImageSize, "ZS03", "DM1602");
  sim::EncipherDm1602Image(image);
  // The lower-case "zs01" fits the drive's ZS01, the same case-insensitive matching as in the
  // selection cases.
  EXPECT_EQ(UpdateFromPackage(WritePackage({FamilyEntry(image, "DM1602", 1, {"zs01"})})).result, 255);
}

struct SelectionCase {
  const char* name;
  std::vector<std::string> families;  // one entry per family, images numbered from 1
  std::vector<std::vector<std::string>> versions;
  std::vector<std::string> flashNames;
  int expectedEntry;  // -1: none fits
};

class SelectionTest : public Tk1202Test, public testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, PicksTheFirstFittingEntry) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  std::vector<EntryDefinition> entries;
  std::vector<std::vector<std::uint8_t>> images;
  // Entry i gets fill i + 1, so each image differs and expectedEntry can be checked by comparing
  // the running image.
  for (std::size_t i = 0; i < s.families.size(); ++i) {
    images.push_back(
        FamilyImage(kImageSize, "ZS03", s.families[i], "SIMFLASH", static_cast<std::uint32_t>(i + 1)));
    entries.push_back(FamilyEntry(images.back(), s.families[i], 1, s.versions[i], s.flashNames[i]));
  }
  const Captured c = UpdateFromPackage(WritePackage(entries));
  if (s.expectedEntry < 0) {
    // When no entry fits, the result is 8 and the message names the drive's flash name and
    // blank-padded revision. The message comes after 40% and no download command is sent.
    EXPECT_EQ(c.result, 8);
    EXPECT_EQ(
        c.out,
        "update progress:10%\rupdate progress:40%"
        "\nError: 8 update file can not update current fw(Current flashname=SIMFLASH.S01,fwRever=ZS01    ).\n"
        "\n");
    EXPECT_EQ(drive.RunningImage(), before);
    EXPECT_TRUE(Received(0x11).empty());
  } else {
    EXPECT_EQ(c.result, 255);
    EXPECT_EQ(drive.RunningImage(), images[s.expectedEntry]);
  }
}

// FlashNameAsSubstring fits because "XSIMFLASHX" contains SIMFLASH. NoVersionFits shows "ZS011"
// does not fit ZS01, so a longer name does not count as a prefix match.
INSTANTIATE_TEST_SUITE_P(
    Entries, SelectionTest,
    testing::Values(
        SelectionCase{
            "FirstOfTwoFitting", {"TK1202", "TK1202"}, {{"ZS01"}, {"ZS01"}}, {"SIMFLASH", "SIMFLASH"}, 0},
        SelectionCase{"SkipsOtherFamilies",
                      {"TK1602", "DM1602", "TK1202"},
                      {{"ZS01"}, {"ZS01"}, {"ZS01"}},
                      {"SIMFLASH", "SIMFLASH", "SIMFLASH"},
                      2},
        SelectionCase{"FlashNameAsSubstring", {"TK1202"}, {{"ZS01"}}, {"XSIMFLASHX"}, 0},
        SelectionCase{"OtherFlashName", {"TK1202"}, {{"ZS01"}}, {"SIMFLSH2"}, -1},
        SelectionCase{"VersionIgnoringCaseAndBlanks", {"TK1202"}, {{"ZS00", " zs01\t"}}, {"SIMFLASH"}, 0},
        SelectionCase{"VersionByCompareText", {"TK1202"}, {{"W-ZS01"}}, {"SIMFLASH"}, 0},
        SelectionCase{"NoVersionFits", {"TK1202"}, {{"ZS02", "ZS011"}}, {"SIMFLASH"}, -1},
        SelectionCase{
            "NoFamilyFits", {"TK1602", "DM1602"}, {{"ZS01"}, {"ZS01"}}, {"SIMFLASH", "SIMFLASH"}, -1}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(Tk1202Test, DM1202EntryWithoutItsBlockIsRefused) {
  // A DM1202 entry fits a type-14 drive, but its image must carry the
  // DM1202 information block.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  const Captured c =
      UpdateFromPackage(WritePackage({FamilyEntry(FamilyImage(kImageSize, "ZS03"), "DM1202")}));
  // An entry for the wrong block form is refused like the image checks: result 1, printed after
  // 40%.
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "update progress:10%\rupdate progress:40%\nError:0 fw information flag error.\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(Tk1202Test, WideVersionNameSlots) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto image = FamilyImage(kImageSize, "ZS03");
  // The second name is padded to 16 characters. In the wide slots it still fits ZS01 once the
  // blanks are ignored.
  EntryDefinition entry = FamilyEntry(image, "TK1202", 1, {"ZS02", "ZS01            "});
  entry.wideVersionNames = true;
  EXPECT_EQ(UpdateFromPackage(WritePackage({entry})).result, 255);
  EXPECT_EQ(drive.RunningImage(), image);
}

TEST_F(Tk1202Test, VersionNameCountBeyondTheTableStopsAtItsEnd) {
  AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  EntryDefinition entry = FamilyEntry(FamilyImage(kImageSize, "ZS03"), "TK1202", 1, {"ZS02"});
  entry.versionNameCount = 0xFFFF;  // would run past the entry
  const Captured c = UpdateFromPackage(WritePackage({entry}));
  // The result is 8 because the one listed name, ZS02, does not fit, and the oversized count does
  // not crash the scan.
  EXPECT_EQ(c.result, 8);
}

TEST_F(Tk1202Test, EmptyFlashNameFitsNothing) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  sim::Tk1202Identity id;
  // A blank flash name and tag leave the drive's information text ending in blanks.
  id.flashName = "";
  id.tag = "";
  Personality().SetIdentity(drive, id);
  Open(IF_NVME_STORAGE);
  // The information text ends in 8 blanks: the flash name trims to empty.
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(FamilyImage(kImageSize, "ZS03"))}));
  EXPECT_EQ(c.result, 8);
  // The flash name shows as empty before ".S01", and no entry was taken.
  EXPECT_THAT(c.out, HasSubstr("(Current flashname=.S01,fwRever=ZS01    )"));
}

TEST_F(Tk1202Test, InformationTextTooShortForAFlashName) {
  // The running firmware's information block is just "ZIZED": no flash
  // name can be taken from it, so no entry fits.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "TK1202", [](sim::DriveConfig& c) {
    // The running image carries the bare "ZIZED" text at the usual information offset.
    c.runningImage = sim::MakeTk1202Image(8192, "ZIZED", sim::kZizedImageInfoOffset);
  });
  Open(IF_NVME_STORAGE);
  ASSERT_EQ(Personality().InfoText(), "ZIZED");
  const auto before = drive.RunningImage();
  const Captured c =
      UpdateFromPackage(WritePackage({FamilyEntry(FamilyImage(kImageSize, "ZS03"), "TK1202", 1, {""})}));
  EXPECT_EQ(c.result, 8);
  EXPECT_EQ(c.out,
            "update progress:10%\rupdate progress:40%"
            "\nError: 8 update file can not update current fw(Current flashname=.,fwRever=        ).\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

// ---------------------------------------------------------------------------
// Image checks
// ---------------------------------------------------------------------------

struct ImageCase {
  const char* name;
  std::vector<std::uint8_t> image;
  std::string line;
};

class ImageCheckTest : public Tk1202Test, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageCheckTest, RefusesWithoutWriting) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(GetParam().image)}));
  // Each refused image returns 1 and sends neither a download (11h) nor a commit (10h) command.
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "update progress:10%\rupdate progress:40%" + GetParam().line + "\n");
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_TRUE(Received(0x11).empty());
  EXPECT_TRUE(Received(0x10).empty());
}

// BlockPastTheWindow puts the block at offset 5120 and is refused. The next test shows offset 5119
// is still searched.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageCheckTest,
    testing::Values(
        ImageCase{"OtherFlashName", FamilyImage(kImageSize, "ZS03", "TK1202", "OTHFLASH"),
                  "\nError:0 fw information flag error.\n"},
        ImageCase{"NoBlock", sim::MakeTk1202Image(kImageSize, "", 4096),
                  "\nError:0 fw information flag error.\n"},
        ImageCase{"BlockPastTheWindow",
                  sim::MakeTk1202Image(kImageSize, sim::Tk1202InfoText("TK1202", "ZS03", "SIMFLASH"), 5120),
                  "\nError:0 fw information flag error.\n"},
        ImageCase{"TooShort", std::vector<std::uint8_t>(4096, 0x11),
                  "\nError:image of 4096 bytes is too short to hold its information block.\n"},
        ImageCase{"Empty", {}, "\nError:image of 0 bytes is too short to hold its information block.\n"}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST_F(Tk1202Test, BlockCutByTheImageEndIsReadUpToIt) {
  // The marker at the last offset of the window; the image ends 41 bytes
  // later, inside the block.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  // 5119 + 41 = 5160 bytes. The 29-byte marker text ends inside the image.
  std::vector<std::uint8_t> image(5119 + 41, 0x33);
  const std::string text = "ZIZED-TK1202-FW-ZS03-SIMFLASH";
  std::memcpy(image.data() + 5119, text.data(), text.size());
  // Image checking in the simulator is turned off, because this image was not built by
  // MakeTk1202Image.
  Personality().SetCheckImages(false);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image)}));
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(drive.RunningImage(), image);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::uint8_t kind;
  std::uint8_t standardPath;
  std::string fault;  // sim::ParseFault text
  // Query failures return 6 before the 40% line. Download and commit failures return 5 after the
  // 80% line.
  int result;
  std::string tail;  // output after the 10 % line
  bool imageUnchanged;
};

class FaultTest : public Tk1202Test, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PrintsItsLineAndReturnsItsCode) {
  const FaultCase& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)});
  Open(f.kind);
  const auto before = drive.RunningImage();
  const auto image = FamilyImage(kImageSize, "ZS03");
  const std::string path = WritePackage({FamilyEntry(image, "TK1202", f.standardPath)});
  std::string error;
  ASSERT_TRUE(sim_.AddFault(f.fault, &error)) << error;

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(c.out, "update progress:10%" + f.tail);
  if (f.imageUnchanged) {
    EXPECT_EQ(drive.RunningImage(), before);
  }
  // One open handle remains even on failure, so every failure path closes the handles it opened.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        FaultCase{"RevisionQuery", IF_NVME_STORAGE, 1, "kind=property,nth=1,win=1117", 6,
                  "\nError:Get firmware reversion error.\n\n", true},
        FaultCase{"InformationLog", IF_NVME_MINIPORT, 1, "nvme=0x02,every,nvme_status=0x109", 6,
                  "\nError:6 Read fw info error.\n\n", true},
        FaultCase{
            "StandardDownload", IF_NVME_BRIDGE, 1, "nvme=0x11,nth=2,every,win=1117", 5,
            "\rupdate progress:40%\rupdate progress:80%"
            "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n\n",
            true},
        FaultCase{"StandardCommit", IF_NVME_BRIDGE, 1, "nvme=0x10,nvme_status=0x107", 5,
                  "\rupdate progress:40%\rupdate progress:80%\nError:Fw Commit error.\n\n", true},
        FaultCase{"StorageActivate", IF_NVME_STORAGE, 1, "kind=storage-fw-activate,win=1117", 5,
                  "\rupdate progress:40%\rupdate progress:80%\nError:Fw Commit error.\n\n", true},
        FaultCase{"VendorDownload", IF_NVME_IRST, 0, "nvme=0xC1,cdw14=0x00123444,nth=2,every,win=1117", 5,
                  "\rupdate progress:40%\rupdate progress:80%\nError:VC download code error.\n\n", true},
        FaultCase{"VendorCommit", IF_NVME_STORAGE, 0, "nvme=0xC1,cdw14=0x001234FF,nth=5,every,win=1117", 5,
                  "\rupdate progress:40%\rupdate progress:80%\nError:VC Fw Commit error.\n\n", true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Tk1202Test, AuthorizationRefusedOnDM1602) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "DM1602");
  // With authorization refused, the DM1602 update stops right after the 10% line with result 6.
  Personality().Config().opensOnGoodResponse = false;
  Open(IF_NVME_STORAGE, 16, "DM1602");
  const auto before = drive.RunningImage();
  auto image = FamilyImage(kImageSize, "ZS03", "DM1602");
  sim::EncipherDm1602Image(image);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, "DM1602")}));
  EXPECT_EQ(c.result, 6);
  EXPECT_EQ(c.out, "update progress:10%\nError:Cmd Authorize error.\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_FALSE(Personality().VendorMode());
}

TEST_F(Tk1202Test, AuthorizationWithAnotherKeyIsRefused) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "DM1602");
  // The drive expects the type-14 key while the command set is opened as type 16, so authorization
  // fails the same way as a refusal.
  Personality().Config().authKey = sim::FamilyKeyText(14);  // the drive expects the default key
  Open(IF_NVME_STORAGE, 16, "DM1602");
  const auto before = drive.RunningImage();
  auto image = FamilyImage(kImageSize, "ZS03", "DM1602");
  sim::EncipherDm1602Image(image);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, "DM1602")}));
  EXPECT_EQ(c.result, 6);
  EXPECT_EQ(c.out, "update progress:10%\nError:Cmd Authorize error.\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(Tk1202Test, FirmwareInformationUnreadableOnDM1602) {
  AddDrive({sim::Transport::kStorage}, "DM1602");
  Open(IF_NVME_STORAGE, 16, "DM1602");
  auto image = FamilyImage(kImageSize, "ZS03", "DM1602");
  sim::EncipherDm1602Image(image);
  const std::string path = WritePackage({FamilyEntry(image, "DM1602")});
  // The authorization reads the block twice; the third read fails.
  std::string error;
  ASSERT_TRUE(sim_.AddFault("nvme=0xFE,sub=0xA1,nth=3,every,win=1117", &error)) << error;
  const Captured c = UpdateFromPackage(path);
  EXPECT_EQ(c.result, 6);
  // The failed third read is reported as the revision error, with result 6.
  EXPECT_EQ(c.out, "update progress:10%\nError:Get firmware reversion error.\n\n");
}

TEST_F(Tk1202Test, PlainDriveWithoutInformationLog) {
  // An empty family gives a drive without the family's information log, so the update fails with 6
  // before 40%.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "");
  Open(IF_NVME_STORAGE);
  const auto before = drive.RunningImage();
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(FamilyImage(kImageSize, "ZS03"))}));
  EXPECT_EQ(c.result, 6);
  EXPECT_EQ(c.out, "update progress:10%\nError:6 Read fw info error.\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

class LoadFailureTest : public Tk1202Test, public testing::WithParamInterface<family_test::LoadCase> {};

TEST_P(LoadFailureTest, ReturnsTheLoaderCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE);
  // LoadFailurePath writes a package that fails to load with the given loader code.
  const std::string path = LoadFailurePath(GetParam().code, [&] {
    // deciphers to something that is not a package
    PackageDefinition definition;
    definition.entries = {FamilyEntry(FamilyImage(kImageSize, "ZS03"))};
    // The "xxxx" magic keeps the deciphered data from being taken as a package.
    definition.magicOverride = std::array<std::uint8_t, 4>{'x', 'x', 'x', 'x'};
    return definition;
  });
  const Captured c = UpdateFromPackage(path);
  EXPECT_EQ(c.result, GetParam().code);
  // The loader's code is both printed and returned, with no progress lines before it.
  EXPECT_EQ(c.out, "\nError:" + std::to_string(GetParam().code) + " Read Update file error.\n");
  // No command reaches the drive when the package cannot be loaded.
  EXPECT_TRUE(drive.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadFailureTest, family_test::LoadCases(), family_test::LoadCaseName);

}  // namespace
}  // namespace tk1202_test
