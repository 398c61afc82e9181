// The sector-protocol package procedure against simulated DI9343, VUZ0902
// and ZO1102 drives on both SATA transports: image preparation, download,
// device information, the controller refinement by the drive's own
// controller information, entry selection and every failure path.
#include "tests/support/sector_family_fixture.h"

using testing::ElementsAreArray;

namespace sector_test {
namespace {

struct PathCase {
  const char* family;
  std::uint8_t kind;
};

class PackagePathTest : public SectorTest, public testing::WithParamInterface<PathCase> {};

// Runs one whole package update per family and transport. It checks the console output, the
// transfer count, the device information record and the revision. It then checks that the drive
// runs the prepared image only after a power cycle.
TEST_P(PackagePathTest, PreparesDownloadsAndRecordsTheRevision) {
  const PathCase p = GetParam();
  const std::string family = p.family;
  sim::Drive& drive = AddDrive(family, {TransportOf(p.kind)});
  Open(p.kind, family);
  // Taken before the update so the test can show that the running image does not change until the
  // power cycle.
  const auto before = drive.RunningImage();
  const auto image = PlainImage(family);
  // The package has one entry of the drive's own family, so selection has only this entry to pick.
  const std::string path = WritePackage({FamilyEntry(family, image)});

  const Captured c = UpdateFromPackage(path);

  EXPECT_EQ(c.result, 0);
  // Progress assumes 8 sectors of 512 bytes per transfer, which matches the 4096-byte rounding on
  // the next line.
  EXPECT_EQ(c.out, Progress(image.size()));
  // Each download command carries 4096 bytes. For example, an image of 10000 bytes needs (10000 +
  // 4095) / 4096 = 3 transfers.
  EXPECT_EQ(Downloads(), (image.size() + 4095) / 4096);
  EXPECT_TRUE(Personality().VendorFeature());
  // Only DI9343 and ZO1102 are authorized.
  EXPECT_EQ(Personality().AuthorizationAttempts(), family == "VUZ0902" ? 0 : 1);

  // The device information: the new revision in ATA byte order at 20-27.
  std::vector<std::uint8_t> record(76, 0);
  // The record is 76 bytes of zeros with the revision at bytes 20-27, each byte pair swapped.
  // kNewRevision "SV020000" becomes "VS200000": SV→VS, 02→20, 00→00, 00→00.
  std::memcpy(record.data() + 20, "VS200000", 8);
  EXPECT_EQ(Personality().DeviceInfo(), record);
  EXPECT_EQ(Personality().DeviceInfoRevision(), kNewRevision);
  // The reported revision is already new here, while the running image is still the old one
  // (checked below).
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);

  // The image waits for the power cycle; then the drive runs exactly the
  // prepared bytes and reports their version.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(Personality().RefusedImages(), 0);
  // Prepared transforms the DI9343 boot block, stamps the revision with its bytes swapped and sets
  // the checksum byte. PlainImage spoils the last byte, so a match shows that the procedure
  // rewrote the checksum itself.
  EXPECT_EQ(drive.RunningImage(), Prepared(image, family));
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  // For VUZ0902 the expected version text ends with three spaces; the other families have none.
  EXPECT_STREQ(command_.versionText, family == "VUZ0902" ? "SV0200   " : "SV0200");
  ASSERT_NE(command_.GetFwRevision(), nullptr);
  EXPECT_STREQ(command_.revisionText, kNewRevision);
}

INSTANTIATE_TEST_SUITE_P(Families, PackagePathTest,
                         testing::Values(PathCase{"DI9343", IF_ATA}, PathCase{"DI9343", IF_SAT},
                                         PathCase{"VUZ0902", IF_ATA}, PathCase{"VUZ0902", IF_SAT},
                                         PathCase{"ZO1102", IF_ATA}, PathCase{"ZO1102", IF_SAT}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                           // Gives test names such as "DI9343_ata" or "ZO1102_sat".
                           return std::string(info.param.family) + "_" + KindName(info.param.kind);
                         });

// Counts the sector-protocol commands that one successful ZO1102 update over SAT sends.
// IsBlockWrite matches command 0x8F with code byte 2 of the data. IsDataPhase matches a command
// whose LBA low names the code.
TEST_F(SectorTest, SectorCommandsOfOneUpdate) {
  AddDrive("ZO1102", {sim::Transport::kSat});
  Open(IF_SAT, "ZO1102");
  ASSERT_EQ(UpdateFromPackage(WritePackage({FamilyEntry("ZO1102", PlainImage("ZO1102"))})).result, 0);
  // Controller information twice around the response, one vendor
  // information read of 16 sectors, one device information block.
  EXPECT_EQ(Count([](const auto& c) { return IsBlockWrite(c, 0x51); }), 2u);
  EXPECT_EQ(Count([](const auto& c) { return IsBlockWrite(c, 0x52); }), 1u);
  EXPECT_EQ(Count([](const auto& c) { return IsDataPhase(c, 0x8F, 0x52); }), 1u);
  EXPECT_EQ(Count([](const auto& c) { return IsBlockWrite(c, 0x86); }), 1u);
  // The sector count sits in the low byte of the count register, so this matches only a vendor
  // information read of 16 sectors.
  EXPECT_EQ(Count([](const auto& c) { return IsDataPhase(c, 0x8A, 0x86) && (c.ata.count & 0xFF) == 16; }),
            1u);
  // Only device information blocks whose data byte 3 is zero are counted here.
  EXPECT_EQ(Count([](const auto& c) { return IsBlockWrite(c, 0x33) && c.dataToDevice[3] == 0; }), 1u);
  // SET FEATURES DAh / 41h before the authorization and before the record.
  EXPECT_EQ(Count([](const auto& c) {
              return c.ata.command == 0xEF && (c.ata.features & 0xFF) == 0xDA && (c.ata.count & 0xFF) == 0x41;
            }),
            2u);
}

// ---------------------------------------------------------------------------
// The drive's controller information decides between DI9343 and ZO1102
// ---------------------------------------------------------------------------

struct RefineCase {
  const char* name;
  std::uint8_t contextType;
  const char* driveFamily;
  std::uint8_t refinedType;
};

class RefineTest : public SectorTest, public testing::WithParamInterface<RefineCase> {};

// The context starts with a controller type that may be wrong for the drive. The update must
// change the type to the drive's own family, and must then pick the entry of that family.
TEST_P(RefineTest, AuthorizationSetsTheTypeAndTheEntryFollowsIt) {
  const RefineCase& r = GetParam();
  sim::Drive& drive = AddDrive(r.driveFamily, {sim::Transport::kAta});
  // Type 7 is the DI9343 type in TypeOf and 9 the ZO1102 type, so the controller name follows the
  // starting type and not the drive.
  Open(IF_ATA, r.contextType, r.contextType == 7 ? "DI9343" : "ZO1102");
  // One entry of each family; the drive's own is the second for either.
  const auto di = PlainImage("DI9343", 0, kFlash, 11);
  // Fills 11 and 12 make the two images differ, so the running image after the power cycle shows
  // which entry was downloaded.
  const auto zo = PlainImage("ZO1102", 0, kFlash, 12);
  const bool driveIsDi = std::string(r.driveFamily) == "DI9343";
  // The other family's entry comes first. Choosing by the starting type would pick it when the
  // type is wrong, and the final image check would then fail.
  std::vector<EntryDefinition> entries = {FamilyEntry(driveIsDi ? "ZO1102" : "DI9343", driveIsDi ? zo : di),
                                          FamilyEntry(r.driveFamily, driveIsDi ? di : zo)};

  const Captured c = UpdateFromPackage(WritePackage(entries));

  EXPECT_EQ(c.result, 0) << c.out;
  // In DI9343Confirmed the type stays 7. In the other two cases it switches between 7 and 9.
  EXPECT_EQ(context_.controllerType, r.refinedType);
  drive.PowerCycle();
  EXPECT_EQ(Personality().RefusedImages(), 0);
  EXPECT_EQ(drive.RunningImage(), Prepared(driveIsDi ? di : zo, r.driveFamily));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefineTest,
                         testing::Values(RefineCase{"ZO1102DriveUnderDI9343", 7, "ZO1102", 9},
                                         RefineCase{"DI9343DriveUnderZO1102", 9, "DI9343", 7},
                                         RefineCase{"DI9343Confirmed", 7, "DI9343", 7}),
                         [](const testing::TestParamInfo<RefineCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Entry selection and the drive's information field
// ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  const char* family;
  // Edits the three entries after they are built. Entry 0 belongs to another family, and entries 1
  // and 2 fit the drive unless a case changes them.
  std::function<void(std::vector<EntryDefinition>&)> entries;  // around a fitting entry at index 1
  std::function<void(sim::SectorFamilyPersonality&)> drive;
  // This is the index of the entry whose image must run after the power cycle.
  int chosen;  // -1: none fits
  // This is the full console line expected when no entry fits.
  std::string noEntryLine;
};

class SelectionTest : public SectorTest, public testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, FirstFittingEntry) {
  const SelectionCase& s = GetParam();
  sim::Drive& drive = AddDrive(s.family, {sim::Transport::kAta});
  Open(IF_ATA, s.family);
  // Runs before FlashName is read, so a case that changes the drive's flash name also changes the
  // flash name of the built images.
  if (s.drive) s.drive(Personality());
  const std::string flash = Personality().FlashName();
  std::vector<EntryDefinition> entries;
  // Fills 40, 41 and 42 make each entry's image unique, so the running image identifies the chosen
  // index.
  for (std::uint32_t i = 0; i < 3; ++i)
    entries.push_back(FamilyEntry(s.family, PlainImage(s.family, 0, flash, 40 + i)));
  // Entry 0 is another family's.
  entries[0].ctrlName = std::string(s.family) == "ZO1102" ? "DI9343" : "ZO1102";
  if (s.entries) s.entries(entries);
  std::vector<std::vector<std::uint8_t>> images;
  // The image bytes are copied out after the case's edits, so images[i] is exactly what entry i
  // carries.
  for (const auto& e : entries) images.push_back(e.sections[0].data);

  const Captured c = UpdateFromPackage(WritePackage(entries));

  if (s.chosen < 0) {
    // No entry fits: code 8, the case's line, and no download command at all.
    EXPECT_EQ(c.result, 8);
    EXPECT_EQ(c.out, s.noEntryLine);
    EXPECT_EQ(Downloads(), 0u);
  } else {
    EXPECT_EQ(c.result, 0) << c.out;
    drive.PowerCycle();
    EXPECT_EQ(drive.RunningImage(), Prepared(images[s.chosen], s.family));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionTest,
    testing::Values(
        SelectionCase{"FirstOfTwoFitting", "DI9343", {}, {}, 1, ""},
        SelectionCase{"FamilyByDriveType", "ZO1102", [](auto& e) { e[0].ctrlName = "ZO1102"; }, {}, 0, ""},
        SelectionCase{
            "VuzTagOnSevenCharacters", "VUZ0902", [](auto& e) { e[1].ctrlName = "VUZ0903"; }, {}, 2, ""},
        SelectionCase{
            "FlashNameAsSubstring", "DI9343", [](auto& e) { e[1].flashNames = "SIMFLSH2"; }, {}, 2, ""},
        SelectionCase{
            "VersionNotListed", "ZO1102", [](auto& e) { e[1].versionNames = {"SV0009"}; }, {}, 2, ""},
        SelectionCase{"WideNamesTrimmedAndWithoutCase",
                      "DI9343",
                      [](auto& e) {
                        // Wide version names with spaces around them and lower case still match
                        // SV0100, so entry 1 is chosen.
                        e[1].wideVersionNames = true;
                        e[1].versionNames = {"  sv0100  "};
                      },
                      {},
                      1,
                      ""},
        // The version ends at the first underscore; the flash name closes
        // the whole text.
        SelectionCase{"VersionEndsAtTheUnderscoreFlashAtTheEnd",
                      "DI9343",
                      {},
                      [](auto& p) {
                        std::array<std::uint8_t, 64> field{};
                        // From this field the drive's version is read as "Sv0100  " up to the
                        // first underscore after the family, and its flash as SIMFLASH, the text
                        // after the last underscore. Entry 1 still fits.
                        const char text[] = "DI9343_Sv0100  _BUILD7_SIMFLASH";
                        std::memcpy(field.data(), text, sizeof text - 1);
                        p.SetInfoField(field);
                      },
                      1,
                      ""},
        // A VUZ0902 flash name shorter than 8 characters is compared with
        // the zero bytes after it (in the image's code information too).
        SelectionCase{"ShortVuzFlashName", "VUZ0902",
                      [](auto& e) {
                        // Every entry lists FL4 and FL5, and the drive's flash is set to FL5
                        // below. Entry 0 is another family's, so entry 1 is the first fit.
                        for (auto& x : e) x.flashNames = "FL4,FL5";
                      },
                      [](auto& p) { p.SetIdentity(kOldVersion, "FL5"); }, 1, ""},
        SelectionCase{"NoneFits",
                      "ZO1102",
                      [](auto& e) {
                        // Entry 1 fails on its flash and entry 2 on its empty version list. Entry
                        // 0 is another family's, so none fits.
                        e[1].flashNames = "OTHER";
                        e[2].versionNames = {};
                      },
                      {},
                      -1,
                      "Error: 8 update file can not update current fw(Current fname=SIMFLASH "
                      "ver=SV0100,fwRever=SV010000).\n"},
        // A field text too short for a flash name gives an empty one.
        SelectionCase{
            "FieldTextTooShortForAFlashName",
            "DI9343",
            {},
            [](auto& p) {
              std::array<std::uint8_t, 64> field{};
              // Only the family and one underscore: the error line shows an empty fname and an
              // empty ver, while fwRever still comes from the drive.
              std::memcpy(field.data(), "DI9343_", 7);
              p.SetInfoField(field);
            },
            -1,
            "Error: 8 update file can not update current fw(Current fname= ver=,fwRever=SV010000).\n"}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

sim::Fault Matching(std::function<bool(const sim::DecodedCommand&)> match, std::uint32_t nth = 1,
                    bool every = true) {
  sim::Fault f;
  f.predicate = std::move(match);
  f.nth = nth;
  f.every = every;
  f.ataError = sim::kAtaErrorAbort;
  return f;
}

struct FailureCase {
  const char* name;
  const char* family;
  std::vector<sim::Fault> faults;
  std::function<void(SectorTest&, std::string& packagePath)> setup;
  // The line the run must print, where "%P" is replaced by the progress line of the whole image.
  std::string out;  // "%P": the progress of the whole image
  int result;
  // Whether the whole image reached the drive's staging area before the failure.
  bool downloaded;
};

class FailureTest : public SectorTest, public testing::WithParamInterface<FailureCase> {};

// For every failure: the exact console output and result code, no device information write, and
// the old revision. Only a fully staged image may run after the power cycle.
TEST_P(FailureTest, PrintsItsLineReturnsItsCodeAndLeavesTheDrive) {
  const FailureCase& f = GetParam();
  sim::Drive& drive = AddDrive(f.family, {sim::Transport::kAta});
  Open(IF_ATA, f.family);
  const auto before = drive.RunningImage();
  const auto image = PlainImage(f.family);
  std::string path = WritePackage({FamilyEntry(f.family, image)});
  // Runs before the faults are added. It may point the path elsewhere, write a different package
  // or change the drive's configuration.
  if (f.setup) f.setup(*this, path);
  for (const sim::Fault& fault : f.faults) sim_.AddFault(fault);

  const Captured c = UpdateFromPackage(path);

  std::string expected = f.out;
  // Only the first "%P" is replaced; no case uses more than one.
  if (const auto at = expected.find("%P"); at != std::string::npos)
    expected.replace(at, 2, Progress(image.size()));
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(c.result, f.result);
  EXPECT_EQ(Personality().DeviceInfoWrites(), 0);
  EXPECT_EQ(drive.FirmwareRevision(), kOldRevision);
  // The staged size is compared in whole sectors. An image of 1000 bytes, for example, counts as
  // (1000 + 511) / 512 * 512 = 1024.
  const std::size_t whole = (image.size() + 511) / 512 * 512;
  if (f.downloaded) {
    EXPECT_EQ(drive.StagedImage().size(), whole);
  } else {
    EXPECT_LT(drive.StagedImage().size(), whole);
  }
  // Result 5 is a failed transfer after at least one download command, so the zero-download check
  // skips it.
  if (f.result != 5 && !f.downloaded) {
    EXPECT_EQ(Downloads(), 0u);
  }
  // Nothing runs that was not fully written; what was stays for the next
  // power cycle.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  // DeviceInformationRefused is the only case with a full download. There the prepared image runs
  // after the cycle even though the revision stays old.
  EXPECT_EQ(drive.RunningImage(), f.downloaded ? Prepared(image, f.family) : before);
}

// Matches the vendor information read that the drive's version and flash come from.
bool IsQueryRead(const sim::DecodedCommand& c) { return IsDataPhase(c, 0x8A, 0x86); }
bool IsCtrlInfoRead(const sim::DecodedCommand& c) { return IsDataPhase(c, 0x8A, 0x51); }
bool IsResponseBlock(const sim::DecodedCommand& c) { return IsBlockWrite(c, 0x52); }
bool IsDeviceInfoBlock(const sim::DecodedCommand& c) { return IsBlockWrite(c, 0x33); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(
        FailureCase{"PackageMissing",
                    "DI9343",
                    {},
                    [](SectorTest&, std::string& path) { path += ".none"; },
                    "Error:2 Read Update file error.\n",
                    2,
                    false},
        FailureCase{"PackageUnreadable",
                    "ZO1102",
                    {},
                    [](SectorTest& t, std::string& path) {
                      PackageDefinition d;
                      d.entries = {FamilyEntry("ZO1102", PlainImage("ZO1102"))};
                      // Writes a package whose stored fixup value is overridden, so reading it
                      // fails with code 1 before the drive is touched.
                      d.xorFixupOverride = 0x42;
                      path = t.WritePackage(d, "bad.pkg");
                    },
                    "Error:1 Read Update file error.\n",
                    1,
                    false},
        FailureCase{"RevisionUnreadable",
                    "DI9343",
                    {Matching([](const auto& c) { return c.ata.command == 0xEC; })},
                    {},
                    "Error:Get firmware reversion error.\n",
                    6,
                    false},
        FailureCase{"AuthorizationNotGranted",
                    "ZO1102",
                    {},
                    [](SectorTest& t, std::string&) { t.Personality().Config().opensOnGoodResponse = false; },
                    "Error:Cmd Authorize error.\n",
                    6,
                    false},
        FailureCase{"AuthorizationWithAnotherKey",
                    "DI9343",
                    {},
                    [](SectorTest& t, std::string&) {
                      // The drive expects a key other than the one the procedure uses, so the
                      // authorization fails with the same line as a refused response.
                      t.Personality().Config().authKey = std::array<std::uint8_t, 16>{'K'};
                    },
                    "Error:Cmd Authorize error.\n",
                    6,
                    false},
        FailureCase{"ResponseNotTaken",
                    "DI9343",
                    {Matching(IsResponseBlock)},
                    {},
                    "Error:Cmd Authorize error.\n",
                    6,
                    false},
        FailureCase{"ControllerInformationUnreadable",
                    "ZO1102",
                    {Matching(IsCtrlInfoRead)},
                    {},
                    "Error:Cmd Authorize error.\n",
                    6,
                    false},
        FailureCase{
            "ControllerNotRecognised",
            "DI9343",
            {},
            [](SectorTest& t, std::string&) {
              // Controller information text that names no known family stops the update at the
              // authorization step.
              t.Personality().Config().ctrlInfoText = std::array<std::uint8_t, 64>{'X', 'X', '0', '0'};
            },
            "Error:Cmd Authorize error.\n",
            6,
            false},
        FailureCase{"VendorInformationUnreadable",
                    "DI9343",
                    {Matching(IsQueryRead)},
                    {},
                    "Error:0 Read fw information error.\n",
                    6,
                    false},
        FailureCase{"VuzVendorInformationUnreadable",
                    "VUZ0902",
                    {Matching(IsQueryRead)},
                    {},
                    "Error:0 Read fw information error.\n",
                    6,
                    false},
        FailureCase{"FieldWithoutMarker",
                    "ZO1102",
                    {},
                    [](SectorTest& t, std::string&) {
                      // A ZO1102 drive reporting a DI9343 information field is treated as a marker
                      // error.
                      t.Personality().SetInfoField(sim::SectorInfoField("DI9343", kOldVersion, kFlash));
                    },
                    "Error:0 fw information flag error.\n",
                    6,
                    false},
        FailureCase{"VuzFieldWithoutMarker",
                    "VUZ0902",
                    {},
                    [](SectorTest& t, std::string&) {
                      t.Personality().SetInfoField(sim::SectorInfoField("ZO1102", kOldVersion, kFlash));
                    },
                    "Error:0 fw information flag error.\n",
                    6,
                    false},
        FailureCase{"NoEntryFits",
                    "VUZ0902",
                    {},
                    [](SectorTest& t, std::string& path) {
                      path = t.WritePackage({FamilyEntry("VUZ0902", PlainImage("VUZ0902"), {"SV0300"})});
                    },
                    "Error: 8 update file can not update current fw(Current fname=SIMFLASH "
                    "ver=SV0100,fwRever=SV010000).\n",
                    8,
                    false},
        FailureCase{"CodeInformationForAnotherFlash",
                    "DI9343",
                    {},
                    [](SectorTest& t, std::string& path) {
                      // The entry's flash list still fits the drive, but the flash name inside the
                      // image does not, so the package is rejected with code 1.
                      path = t.WritePackage({FamilyEntry("DI9343", PlainImage("DI9343", 0, "OTHERFL1"))});
                    },
                    "Error:0 fw information flag error.\n",
                    1,
                    false},
        FailureCase{"CodeInformationOfAnotherController",
                    "ZO1102",
                    {},
                    [](SectorTest& t, std::string& path) {
                      auto image = PlainImage("ZO1102");
                      // Overwrites the controller name inside the image's code information with
                      // another family's.
                      std::memcpy(image.data() + sim::kSectorCodeInfoAt, "DI9343", 6);
                      path = t.WritePackage({FamilyEntry("ZO1102", image)});
                    },
                    "Error:0 fw information flag error.\n",
                    1,
                    false},
        FailureCase{"VuzCodeInformationWithoutMarker",
                    "VUZ0902",
                    {},
                    [](SectorTest& t, std::string& path) {
                      auto image = PlainImage("VUZ0902");
                      // Spoils one byte at the VUZ0902 code information offset.
                      image[sim::kSectorCodeInfoAtVUZ0902] = 'X';
                      path = t.WritePackage({FamilyEntry("VUZ0902", image)});
                    },
                    "Error:0 fw code information flag error.\n",
                    1,
                    false},
        FailureCase{"VuzCodeInformationForAnotherFlash",
                    "VUZ0902",
                    {},
                    [](SectorTest& t, std::string& path) {
                      // "SIMFLAS" has seven characters, so it does not equal the drive's
                      // eight-character SIMFLASH.
                      path = t.WritePackage({FamilyEntry("VUZ0902", PlainImage("VUZ0902", 0, "SIMFLAS"))});
                    },
                    "Error:0 fw code information flag error.\n",
                    1,
                    false},
        FailureCase{"Di9343ImageWithoutItsBootBlock",
                    "DI9343",
                    {},
                    [](SectorTest& t, std::string& path) {
                      // 133120 bytes is 131072 plus 2048, the size the message demands.
                      path = t.WritePackage({FamilyEntry("DI9343", PlainImage("DI9343", 131072))});
                    },
                    "Error:1 image of 131072 bytes is too short, 133120 bytes needed.\n",
                    1,
                    false},
        FailureCase{"VuzImageWithoutItsCodeInformation",
                    "VUZ0902",
                    {},
                    [](SectorTest& t, std::string& path) {
                      // One byte short of the 4880 bytes the VUZ0902 check needs.
                      path = t.WritePackage({FamilyEntry("VUZ0902", PlainImage("VUZ0902", 4879))});
                    },
                    "Error:1 image of 4879 bytes is too short, 4880 bytes needed.\n",
                    1,
                    false},
        FailureCase{"TransferFails",
                    "ZO1102",
                    {Matching([](const auto& c) { return c.ata.command == 0x92; }, 2, false)},
                    {},
                    "update progress:00%\rupdate progress:66%FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), "
                    "dwBufferOffset = "
                    "4096\r\nError:Update code 0 error.\n",
                    5,
                    false},
        FailureCase{"DeviceInformationRefused",
                    "DI9343",
                    {[] {
                      sim::Fault f;
                      f.predicate = IsDeviceInfoBlock;
                      // Ends the device information block with a system error code instead of an
                      // ATA abort, and the error code is printed as it is.
                      f.winError = 31;
                      return f;
                    }()},
                    {},
                    "%PVC_SYS_SetDeviceInfo error, errcode=31",
                    9,
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// GetFwVersion prints nothing when it fails, whether the field has the wrong marker or the read is
// aborted.
TEST_F(SectorTest, VersionQueryFailsQuietly) {
  AddDrive("ZO1102", {sim::Transport::kSat});
  Open(IF_SAT, "ZO1102");
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.versionText, kOldVersion);

  // A version text of 16 characters keeps the terminator of versionText.
  std::array<std::uint8_t, 64> field{};
  // The 16 characters between the underscores are cut to 15, so versionText keeps room for its
  // terminator.
  const char text[] = "ZO1102_ABCDEFGHIJKLMNOP_SIMFLASH";
  std::memcpy(field.data(), text, sizeof text - 1);
  Personality().SetInfoField(field);
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.versionText, "ABCDEFGHIJKLMNO");

  // A DI9343 field on this ZO1102 drive fails the marker check.
  Personality().SetInfoField(sim::SectorInfoField("DI9343", kOldVersion, kFlash));
  const Captured wrong = Capture([&] { return command_.GetFwVersion() == nullptr ? 1 : 0; });
  EXPECT_EQ(wrong.result, 1);
  EXPECT_EQ(wrong.out, "");
  // From here on the vendor information read is aborted.
  sim_.AddFault(Matching(IsQueryRead));
  const Captured failed = Capture([&] { return command_.GetFwVersion() == nullptr ? 1 : 0; });
  EXPECT_EQ(failed.result, 1);
  EXPECT_EQ(failed.out, "");
}

}  // namespace
}  // namespace sector_test
