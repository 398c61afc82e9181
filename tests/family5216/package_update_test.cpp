// The DM5216 package procedure end to end against simulated drives: both
// download paths on every NVMe transport, the commit chosen by the
// controller's capabilities, the DM5216 image forms, DM5216F drives, and
// every failure path.
#include "tests/family5216/family5216_fixture.h"

using testing::ElementsAre;

namespace dm5216_test {
namespace {

// Vendor code downloads go out as 1024 × 4-byte blocks.
constexpr std::size_t kImageSize = 10000;  // vendor transfers of 4096, 4096 and 1808 bytes

using family_test::PathCase;
using family_test::PathCaseName;

class PackagePathTest : public Dm5216Test, public testing::WithParamInterface<PathCase> {};

TEST_P(PackagePathTest, UpdatesTheDriveToTheEncipheredImage) {
  const PathCase p = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(p.kind)});
  Open(p.kind, "DM5216");
  const auto before = drive.RunningImage();
  // Stored plain; the drive runs firmware later than 1.4, so it gets the
  // enciphered form.
  const auto image = PlainImage(kImageSize);
  const std::string path = WritePackage({FamilyEntry(image, Entry5216("DM5216", p.standardPath))});

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.out, kPackageSuccess);
  // After a package update vendor mode stays open on both paths, unlike the standard image update.
  EXPECT_TRUE(Drive().VendorMode());
  // IRST always takes the vendor path, even with standardPath 1; other transports follow the
  // entry's standardPath.
  const bool vendor = p.standardPath == 0 || p.kind == IF_NVME_IRST;
  if (vendor) {
    // Code download at increasing offsets, no commit and no status; the
    // drive takes the image at its next reset.
    EXPECT_EQ(c.result, 0);
    const auto downloads = Received(0xDD);
    ASSERT_EQ(downloads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t length = i < 2 ? 4096 : 1808;
      // For the last piece CDW10 = 1808/4 − 1 = 451; CDW11 = 1024 × i dwords, i.e. byte offset
      // 4096 × i.
      EXPECT_EQ(downloads[i].Cdw(10), length / 4 - 1) << i;
      EXPECT_EQ(downloads[i].Cdw(11), 1024 * i) << i;
    }
    EXPECT_TRUE(Requests(0x23).empty());
    EXPECT_TRUE(Received(0x10).empty());
    EXPECT_EQ(drive.RunningImage(), before);
    drive.PowerCycle();
  } else {
    // Activation without reset (FRMW bit 4): commit value 25.
    EXPECT_EQ(c.result, 255);
    const auto commits = Received(0x10);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].Cdw(10), 25u);
    EXPECT_TRUE(Received(0xDD).empty());
  }
  // Both paths end with the enciphered image active after exactly one activation.
  EXPECT_EQ(drive.RunningImage(), Enciphered(image));
  EXPECT_EQ(drive.ActivationCount(), 1);
  EXPECT_EQ(drive.FirmwareRevision(), "V1.6.0.0");
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
  // Neither path sleeps through the simulator.
  EXPECT_EQ(sim_.SleptMs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PackagePathTest, family_test::NvmePathCases(), PathCaseName);

TEST_F(Dm5216Test, WithoutActivationWithoutResetCommitsForTheNextReset) {
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport}, "DM5216",
                               [](sim::DriveConfig& c) { c.nvme.activationWithoutReset = false; });
  Open(IF_NVME_MINIPORT, "DM5216");
  const auto before = drive.RunningImage();
  const auto image = PlainImage(kImageSize);
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, Entry5216())}));
  // Commit value 9 (action 1) and result 0: the run prints the power-off
  // notice even on the standard path.
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kPackageSuccess);
  ASSERT_EQ(Received(0x10).size(), 1u);
  EXPECT_EQ(Received(0x10)[0].Cdw(10), 9u);
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Enciphered(image));
  EXPECT_EQ(drive.FirmwareRevision(), "V1.6.0.0");
}

// ---------------------------------------------------------------------------
// Image forms
// ---------------------------------------------------------------------------

struct FormCase {
  const char* name;
  std::string driveVersion;
  // How the entry stores the image; sentEnciphered is both the drive's own rule and the form the
  // drive must end up running.
  bool storedEnciphered;
  bool sentEnciphered;
};

class ImageFormTest : public Dm5216Test, public testing::WithParamInterface<FormCase> {};

TEST_P(ImageFormTest, SendsTheFormTheRunningFirmwareTakes) {
  const FormCase& f = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  SetVersion(f.driveVersion);
  // Checks first that the personality's rule agrees with the case, so a mismatch is blamed on the
  // setup, not on the update.
  ASSERT_EQ(Drive().TakesEncipheredImages(), f.sentEnciphered);
  Open(IF_NVME_STORAGE, "DM5216");
  // 10005 bytes: the extra 5 bytes form a trailing partial block.
  const auto plain = PlainImage(kImageSize + 5);  // a trailing partial block stays as it is
  const auto stored = f.storedEnciphered ? Enciphered(plain) : plain;
  EntryOptions o = Entry5216();
  // Only the drive's version is listed, so the entry fits every drive version in the cases.
  o.versions = {f.driveVersion};
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(stored, o)}));
  // Storage with the standard path: 255 on every form case.
  EXPECT_EQ(c.result, 255);
  EXPECT_EQ(c.out, kPackageSuccess);
  EXPECT_EQ(drive.RunningImage(), f.sentEnciphered ? Enciphered(plain) : plain);
}

INSTANTIATE_TEST_SUITE_P(Forms, ImageFormTest,
                         testing::Values(FormCase{"PlainToAtMost14", "V1.4.9.9", false, false},
                                         FormCase{"EncipheredToAtMost14", "V1.4.0.0", true, false},
                                         FormCase{"PlainToLater", "V1.5.0.2", false, true},
                                         FormCase{"EncipheredToLater", "V1.5.0.2", true, true},
                                         FormCase{"MajorTwoIsLater", "2.0", false, true},
                                         FormCase{"OneLeadingLetterSkipped", "X1.4.7", true, false},
                                         FormCase{"MinorTenIsLater", "V1.10", true, true}),
                         [](const testing::TestParamInfo<FormCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(VersionLaterThan14Test, ComparesTheFirstTwoNumbers) {
  struct Case {
    const char* version;
    bool later;
  };
  for (const Case& k : {Case{"1.4", false}, Case{"V1.4.99.1", false}, Case{"V1.5", true}, Case{"1.5.0", true},
                        Case{"V2.0", true}, Case{"v0.9", false}, Case{"V1", false}, Case{"", false},
                        Case{"VV1.5", false}, Case{"V1.04", false}})
    EXPECT_EQ(VersionLaterThan14(k.version), k.later) << k.version;
}

TEST_F(Dm5216Test, ImageTooShortForItsMarkerIsRefused) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, "DM5216");
  const auto before = drive.RunningImage();
  // A 3-byte image, too short to hold the form marker, is refused with result 1 after
  // identification and before any download command (11h).
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry({0x43, 0x4D, 0x46}, Entry5216())}));
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out,
            std::string(kIdentified) + "\nError:image of 3 bytes is too short to hold its form marker.\n\n");
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_TRUE(Received(0x11).empty());
}

// ---------------------------------------------------------------------------
// DM5216F drives
// ---------------------------------------------------------------------------

class Dm5216fPathTest : public Dm5216Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(Dm5216fPathTest, VendorPathWritesCodeAndReadsTheStatus) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)}, "DM5216F");
  Open(kind, "DM5216F");
  const auto before = drive.RunningImage();
  const auto image = PlainImage(kImageSize, "DM5216F");
  const Captured c = UpdateFromPackage(WritePackage({FamilyEntry(image, Entry5216("DM5216F", 0))}));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kPackageSuccess);
  // 10000 bytes go out as 4096, 4096 and then 1808 bytes written as 2048.
  EXPECT_THAT(CodeWriteLengths(), ElementsAre(4096u, 4096u, 2048u));
  ASSERT_EQ(Requests(0x23).size(), 1u);
  // Exactly one status request (0x23) follows the writes, with param1 = 1; no 0xDD download is
  // used.
  EXPECT_EQ(Requests(0x23)[0].param1, 1u);
  EXPECT_TRUE(Received(0xDD).empty());
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V1.6.0.0");
}

INSTANTIATE_TEST_SUITE_P(Transports, Dm5216fPathTest, family_test::NvmeKinds(), family_test::KindParamName);

// A DM5216F drive gets the image as stored: no form conversion, whatever
// its version. Stored enciphered, its own check refuses it.
struct StoredCase {
  const char* name;
  std::uint8_t standardPath;
  bool storedEnciphered;
  // 5 marks the drive's refusal: the old image stays after the power cycle and RefusedImages
  // counts 1; otherwise the stored image runs.
  int result;
  std::string tail;
};

class Dm5216fStoredTest : public Dm5216Test, public testing::WithParamInterface<StoredCase> {};

TEST_P(Dm5216fStoredTest, ReceivesTheImageAsStored) {
  const StoredCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kStorage}, "DM5216F");
  Open(IF_NVME_STORAGE, "DM5216F");
  const auto before = drive.RunningImage();
  const auto plain = PlainImage(kImageSize, "DM5216F");
  const auto stored = s.storedEnciphered ? Enciphered(plain) : plain;
  const Captured c =
      UpdateFromPackage(WritePackage({FamilyEntry(stored, Entry5216("DM5216F", s.standardPath))}));
  EXPECT_EQ(c.result, s.result);
  // Every case reaches the 80% line before its tail, so the refusal comes at the download or
  // commit step.
  EXPECT_EQ(c.out, std::string(kIdentified) + "\rupdate progress:80%" + s.tail);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), s.result == 5 ? before : stored);
  EXPECT_EQ(Drive().RefusedImages(), s.result == 5 ? 1 : 0);
}

// Plain on the standard path succeeds with 255; enciphered fails at the commit on the standard
// path and at the status read (0x102) on the vendor path.
INSTANTIATE_TEST_SUITE_P(
    Stored, Dm5216fStoredTest,
    testing::Values(
        StoredCase{"PlainStandard", 1, false, 255, "\rupdate progress:90%\rupdate progress:100%\n\n"},
        StoredCase{"EncipheredStandard", 1, true, 5, "\nError:Fw Commit error.\n\n"},
        StoredCase{"EncipheredVendor", 0, true, 5,
                   "\nError:download code error, Error:Update status error, status=0x102.\n.\n\n"}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Entry selection
// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  std::string driveFamily;
  // The index of each family in this list is the value expectedEntry refers to.
  std::vector<std::string> entryFamilies;  // images numbered from 1
  std::uint32_t headerValue;
  std::uint8_t entryChipCount;
  int expectedEntry;  // -1: none fits
};

class SelectionTest : public Dm5216Test, public testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, PicksTheEntryOfTheDrivesFamily) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kBridge}, s.driveFamily);
  SetVersion("V1.4.0.0");  // plain images for every family
  Open(IF_NVME_BRIDGE, s.driveFamily);
  const auto before = drive.RunningImage();
  std::vector<EntryDefinition> entries;
  std::vector<std::vector<std::uint8_t>> images;
  for (std::size_t i = 0; i < s.entryFamilies.size(); ++i) {
    // Every image has the drive's own family but its own fill, i + 1, so the running image shows
    // which entry was taken.
    images.push_back(PlainImage(kImageSize, s.driveFamily, "V1.6.0.0", static_cast<std::uint32_t>(i + 1)));
    EntryOptions o = Entry5216(s.entryFamilies[i]);
    o.chipCount = s.entryChipCount;
    entries.push_back(FamilyEntry(images.back(), o));
  }
  const Captured c = UpdateFromPackage(WritePackage(entries, s.headerValue));
  if (s.expectedEntry < 0) {
    // No entry fits: result 8, and the message reports flash name, version, revision, flash ID and
    // chip count 8.
    EXPECT_EQ(c.result, 8);
    EXPECT_EQ(c.out,
              std::string(kIdentified) +
                  "\nError: 8 update file can not update current fw(Current flashname=SIMNAND-B47R-TLC "
                  "ver=V1.4.0.0,fwRever=V1.4.0.0,id=983C98B37672, chip=8).\n\n");
    EXPECT_EQ(drive.RunningImage(), before);
  } else {
    EXPECT_EQ(c.result, 255);
    EXPECT_EQ(drive.RunningImage(), images[s.expectedEntry]);
  }
}

// Entry index 2 is the drive's family in both fitting cases. An entry with chip count 4 does not
// fit a drive counting 8, unless the package header value is 7, which lets that same entry
// through.
INSTANTIATE_TEST_SUITE_P(
    Entries, SelectionTest,
    testing::Values(SelectionCase{"DM5216Entry", "DM5216", {"DA5220", "DM1322", "DM5216"}, 0, 8, 2},
                    SelectionCase{"DM5216FEntry", "DM5216F", {"DM5216", "DA5220", "DM5216F"}, 0, 8, 2},
                    // Seven characters compared: a DM5216 entry does not fit a DM5216F drive.
                    SelectionCase{"NoDM5216FEntry", "DM5216F", {"DM5216", "DM1322"}, 0, 8, -1},
                    SelectionCase{"ChipCountCompared", "DM5216", {"DM5216"}, 0, 4, -1},
                    SelectionCase{"ChipCountSwitchedOff", "DM5216", {"DM5216"}, 7, 4, 0}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string family;
  std::uint8_t kind;
  std::uint8_t standardPath;
  // A fault is only added when this text is non-empty.
  std::string fault;  // sim::ParseFault text; empty: none
  std::function<void(sim::Dm5216Personality&)> drive;
  int result;
  std::string out;  // errcode numbers masked
};

class FaultTest : public Dm5216Test, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PrintsItsLineAndReturnsItsCode) {
  const FaultCase& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)}, f.family);
  if (f.drive) f.drive(Drive());
  Open(f.kind, f.family);
  const auto before = drive.RunningImage();
  const std::string path =
      WritePackage({FamilyEntry(PlainImage(kImageSize, f.family), Entry5216(f.family, f.standardPath))});
  // The fault comes after the package is written and the device opened, so it hits only the
  // update's own commands.
  if (!f.fault.empty()) AddFault(f.fault);

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(MaskErrno(c.out), f.out);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(drive.FirmwareRevision(), "V1.5.0.2");
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Output up to the 80% line, reached before the download; failures there return 5, while earlier
// ones return 6.
const std::string kAtDownload = std::string(kIdentified) + "\rupdate progress:80%";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        // The capabilities are read before the first progress line.
        FaultCase{"IdentifyController",
                  "DM5216",
                  IF_NVME_STORAGE,
                  1,
                  "kind=property,nth=1,win=1117",
                  {},
                  6,
                  "\nError:Get firmware reversion error.\n\n"},
        FaultCase{"RevisionQuery",
                  "DM5216",
                  IF_NVME_MINIPORT,
                  1,
                  "nvme=0x06,nth=2,every,win=1117",
                  {},
                  6,
                  "update progress:10%\nError:Get firmware reversion error.\n\n"},
        FaultCase{"AuthorizationRefused", "DM5216", IF_NVME_STORAGE, 1, "",
                  [](sim::Dm5216Personality& p) { p.Config().opensOnGoodResponse = false; }, 6,
                  "update progress:10%\nError:Cmd Authorize error.\n\n"},
        FaultCase{"AuthorizationWithAnotherKey", "DM5216F", IF_NVME_BRIDGE, 1, "",
                  [](sim::Dm5216Personality& p) { p.Config().authKey = sim::FamilyKeyText(13); }, 6,
                  "update progress:10%\nError:Cmd Authorize error.\n\n"},
        // The flash parameters come with the firmware information.
        FaultCase{"FirmwareInformation",
                  "DM5216",
                  IF_NVME_IRST,
                  1,
                  "nvme=0xFE,sub=0xA1,nth=3,every,win=1117",
                  {},
                  6,
                  "update progress:10%\nError:Get firmware information error.\n\n"},
        // DM5216 drives hand out their flash ID table with FCh/B1h,
        // DM5216F drives through the request exchange.
        FaultCase{"FlashIdTable",
                  "DM5216",
                  IF_NVME_STORAGE,
                  1,
                  "nvme=0xFE,sub=0xB1,every,win=1117",
                  {},
                  6,
                  "update progress:10%\nError:Get flash ID error.\n\n"},
        FaultCase{"FlashIdRequest",
                  "DM5216F",
                  IF_NVME_MINIPORT,
                  1,
                  "nvme=0xFE,sub=0x50,every,win=1117",
                  {},
                  6,
                  "update progress:10%\nError:Get flash ID error.\n\n"},
        FaultCase{
            "ChipTotal", "DM5216", IF_NVME_STORAGE, 1, "",
            [](sim::Dm5216Personality& p) { p.Config().flashIdTable[8 * 16] = 0x98; }, 6,
            "update progress:10%\nError:Chip total from id(9) not equal chip total from flash param(CE:2 "
            "CH:4 ExtCE:0 Lun:1, total:8)\n"},
        FaultCase{
            "StandardDownload",
            "DM5216",
            IF_NVME_BRIDGE,
            1,
            "nvme=0x11,nth=2,every,win=1117",
            {},
            5,
            kAtDownload +
                "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n\n"},
        FaultCase{"StandardCommit",
                  "DM5216",
                  IF_NVME_MINIPORT,
                  1,
                  "nvme=0x10,every,nvme_status=0x107",
                  {},
                  5,
                  kAtDownload + "\nError:Fw Commit error.\n\n"},
        FaultCase{"CodeDownload",
                  "DM5216",
                  IF_NVME_IRST,
                  0,
                  "nvme=0xDD,nth=2,every,win=1117",
                  {},
                  5,
                  kAtDownload + "\nError:download code error, VcDownloadCode cmd error, errcode:N.\n\n"},
        FaultCase{
            "CodeWrite",
            "DM5216F",
            IF_NVME_BRIDGE,
            0,
            "nvme=0xFD,sub=0x50,nth=3,win=1117",
            {},
            5,
            kAtDownload + "\nError:download code error, Error:Update status error, status=0x102.\n.\n\n"},
        FaultCase{"UpdateStatusUnreadable",
                  "DM5216F",
                  IF_NVME_MINIPORT,
                  0,
                  "nvme=0xFE,sub=0x50,nth=5,win=1117",
                  {},
                  5,
                  kAtDownload + "\nError:download code error, Error:Read update status  error.\n\n"},
        FaultCase{
            "BadUpdateStatus", "DM5216F", IF_NVME_STORAGE, 0, "",
            [](sim::Dm5216Personality& p) { p.Config().updateStatus = 0x7; }, 5,
            kAtDownload + "\nError:download code error, Error:Update status error, status=0x7.\n.\n\n"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Dm5216Test, DownloadWithoutVendorModeIsRefusedByTheDrive) {
  // The code download needs vendor mode, which a reset between the
  // authorization and the download closes.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, "DM5216");
  const auto before = drive.RunningImage();
  // Zeroed so message is a NUL-ended string even where the call writes nothing.
  std::array<char, kFlashMessageSize> message{};
  // The download runs without the authorization before it, so vendor mode is closed and the drive
  // refuses it; the reason is written into message.
  EXPECT_FALSE(DownloadCodeImage(&context_, Enciphered(PlainImage(kImageSize)), message, false, 0));
  EXPECT_EQ(MaskErrno(message.data()), "VcDownloadCode cmd error, errcode:N");
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
}

class LoadFailureTest : public Dm5216Test, public testing::WithParamInterface<family_test::LoadCase> {};

TEST_P(LoadFailureTest, ReturnsTheLoaderCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, "DM5216");
  // The definition is built by a callback for LoadFailurePath, with the recorded file size
  // overridden to 12345.
  const std::string path = LoadFailurePath(GetParam().code, [&] {
    // deciphers to something that is not a package
    PackageDefinition definition;
    definition.entries = {FamilyEntry(PlainImage(kImageSize), Entry5216())};
    definition.fileSizeOverride = 12345;
    return definition;
  });
  const Captured c = UpdateFromPackage(path);
  // The loader's code becomes the result and appears in the error line.
  EXPECT_EQ(c.result, GetParam().code);
  EXPECT_EQ(c.out, "\nError:" + std::to_string(GetParam().code) + " Read Update file error.\n");
  // Loading fails before any command reaches the drive.
  EXPECT_TRUE(drive.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadFailureTest, family_test::LoadCases(), family_test::LoadCaseName);

}  // namespace
}  // namespace dm5216_test
