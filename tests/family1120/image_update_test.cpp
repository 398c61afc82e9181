// The DM1120 family's image update (an image already in memory) and its
// two queries, on the right and the wrong transports.
#include "tests/family1120/family1120_fixture.h"

namespace dm1120_test {
namespace {

// Runs CPrivateCmd1120::UpdateFromImage and the revision and version queries against a simulated
// drive from Dm1120Test. Each case adds drive 1 with the transports it names, opens it with an
// interface kind and controller type, and calls the command set with stdout captured. Then it
// checks the return code, the exact console text, the image the drive runs after a power cycle,
// and the commands the simulator logged. Fault cases change the simulator or the personality after
// Open, and before the call, and expect -1 with the old firmware kept. Query cases expect the
// getters to hand back the command set's own text buffers, or null when the drive is not reachable
// through the context's kind.
struct ImageCase {
  std::uint8_t type;
  std::uint8_t kind;
  std::uint8_t flag;
};

// The name joins the controller name, the transport name and the path. A nonzero flag is named
// standard and zero vendor, so {1, IF_ATA, 1} ends in "_standard".
std::string ImageCaseName(const testing::TestParamInfo<ImageCase>& info) {
  return std::string(NameOf(info.param.type)) + "_" + KindName(info.param.kind) +
         (info.param.flag ? "_standard" : "_vendor");
}

// The expected console text of an image update: the opening line with "update progress:00%", then
// `middle`, then the closing line. The fault cases expect the closing line after an error line
// too.
std::string ImageLines(std::uint8_t type, const std::string& middle) {
  return std::string("Update Fw to ") + NameOf(type) + "...\nupdate progress:00%" + middle + "Update Fw to " +
         NameOf(type) + " end\n";
}

class ImageUpdateTest : public Dm1120Test, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageUpdateTest, DriveRunsExactlyTheImage) {
  const ImageCase p = GetParam();
  // The drive offers only the transport that matches the case's kind, so the command set must
  // reach it that way.
  sim::Drive& drive = AddDrive(p.type, {TransportOf(p.kind)});
  Open(p.kind, p.type);
  // Not a whole number of sectors, dwords or chunks.
  const auto image = MainImage(p.type, 3 * 16384 + 1001);

  // UpdateFromImage passes 0 for the three middle arguments; only the image and the flag vary
  // between cases.
  const Captured c = UpdateFromImage(image, p.flag);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, ImageLines(p.type, "\rupdate progress:100%\n"));
  // The new image and revision are read back only after the power cycle.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  EXPECT_EQ(Personality().Identity().version, kNewVersion);
  // The vendor path authorizes first; the standard path does not.
  EXPECT_EQ(Personality().AuthorizationAttempts(), p.flag ? 0 : 1);
  // On the vendor path SectionOrder sees just section 0, the main code. The standard path uses
  // neither request 20h nor the NVMe code write, so it records nothing.
  EXPECT_EQ(SectionOrder(), p.flag ? std::vector<int>{} : std::vector<int>{0});
  // Only one handle is still open at the end, the fixture's, so the update closed any handle it
  // opened.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Type 1 is tried on the ATA kinds, and types 2 and 6 on the NVMe kinds, with both flags on most
// of them.
INSTANTIATE_TEST_SUITE_P(Transports, ImageUpdateTest,
                         testing::Values(ImageCase{1, IF_ATA, 0}, ImageCase{1, IF_ATA, 1},
                                         ImageCase{1, IF_SAT, 0}, ImageCase{1, IF_SAT, 1},
                                         ImageCase{2, IF_NVME_STORAGE, 0}, ImageCase{2, IF_NVME_STORAGE, 1},
                                         ImageCase{2, IF_NVME_MINIPORT, 0}, ImageCase{2, IF_NVME_BRIDGE, 1},
                                         ImageCase{2, IF_NVME_IRST, 0}, ImageCase{6, IF_NVME_STORAGE, 0},
                                         ImageCase{6, IF_NVME_IRST, 1}, ImageCase{6, IF_NVME_BRIDGE, 0},
                                         ImageCase{6, IF_NVME_MINIPORT, 1}),
                         ImageCaseName);

// Request writes of 16 KiB: whole chunks on the storage interface, the
// rest as it is elsewhere.
TEST_F(Dm1120Test, ImageChunksOfTheRequestWrite) {
  // Each kind gets its own simulator, drive and context, so the two runs share no logged writes.
  for (std::uint8_t kind : {IF_NVME_STORAGE, IF_NVME_MINIPORT}) {
    SCOPED_TRACE(KindName(kind));
    sim::Simulator sim;
    sim::DriveConfig c;
    c.family = "DM1160";
    c.bus = sim::Bus::kNvme;
    c.transports = {TransportOf(kind)};
    c.runningImage = sim::MakeDm1120Image(6000, "DM1160", kRunningVersion, kOldRevision, 3);
    sim::Drive& drive = sim.AddDrive(c);
    // The guard is made after the drive is added, as the fixture does, and it lasts for one pass
    // of the loop.
    sim::Simulator::Guard guard(sim);
    const platform::Handle handle = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    DriveContext context;
    context.deviceHandle = handle;
    context.interfaceKind = kind;
    context.controllerType = 2;
    std::strcpy(context.controllerName, "DM1160");
    CPrivateCmd1120 command;
    command.drive = &context;
    // 16384 + 3000 bytes make one whole 16 KiB chunk and a 3000-byte rest.
    const auto image = MainImage(2, 16384 + 3000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(command.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), 0, 0, 0, 0), 0);
    // The console text is thrown away; only the code writes are checked.
    testing::internal::GetCapturedStdout();
    platform::CloseDevice(handle);

    const auto& writes = drive.PersonalityAs<sim::Dm1120Personality>()->CodeWrites();
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& w : writes) {
      // Every write is the main-code request: same address, parameter 1 (section 0 in
      // SectionOrder) and parameter 2 zero.
      EXPECT_EQ(w.address, 0x90040000u);
      EXPECT_EQ(w.param1, 1);
      EXPECT_EQ(w.param2, 0);
    }
    EXPECT_EQ(writes[0].data.size(), 16384u);
    // On the storage interface the rest is padded to a whole 16384-byte chunk. Elsewhere 3000
    // bytes are rounded up to 6 sectors, which is 3072 bytes.
    EXPECT_EQ(writes[1].data.size(), kind == IF_NVME_STORAGE ? 16384u : 3072u);
    EXPECT_EQ(drive.RunningImage(), image);
  }
}

// The DM2263XT code write: 64 KiB segments, sector offsets, image type 2,
// the last one flagged.
TEST_F(Dm1120Test, ImageSegmentsOfTheNvmeCodeWrite) {
  AddDrive(6, {sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, 6);
  // 2 * 65536 + 10 bytes make two full 64 KiB segments and a 10-byte last one.
  const auto image = MainImage(6, 2 * 65536 + 10);
  ASSERT_EQ(UpdateFromImage(image, 0).result, 0);
  std::vector<std::uint32_t> cdw13, cdw10;
  for (const sim::DecodedCommand& c : drive_->Commands())
    if (c.hasNvme && c.NvmeOpcode() == 0xC1 && c.Cdw(12) == 0x80000088u) {
      cdw10.push_back(c.Cdw(10));
      cdw13.push_back(c.Cdw(13));
    }
  // The low 16 bits are the offset in sectors: 0, 80h (65536 / 512) and 100h. The field at bit 16
  // is image type 2, and the top bit marks the last segment.
  EXPECT_EQ(cdw13, (std::vector<std::uint32_t>{0x00020000u, 0x00020080u, 0x80020100u}));
  EXPECT_EQ(cdw10, (std::vector<std::uint32_t>{16384u, 16384u, 3u}));  // the last 10 bytes in 3 dwords
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(Dm1120Test, SmallImageIsOneLastSegment) {
  AddDrive(6, {sim::Transport::kIrst});
  Open(IF_NVME_IRST, 6);
  // 4000 bytes fit in one segment, so the only write is at offset 0, type 2, with the last-segment
  // bit set.
  const auto image = MainImage(6, 4000);
  ASSERT_EQ(UpdateFromImage(image, 0).result, 0);
  std::vector<std::uint32_t> cdw13;
  for (const sim::DecodedCommand& c : drive_->Commands())
    if (c.hasNvme && c.NvmeOpcode() == 0xC1 && c.Cdw(12) == 0x80000088u) cdw13.push_back(c.Cdw(13));
  EXPECT_EQ(cdw13, std::vector<std::uint32_t>{0x80020000u});
  EXPECT_EQ(drive_->RunningImage(), image);
}

struct ImageFault {
  const char* name;
  std::uint8_t type;
  std::uint8_t kind;
  std::uint8_t flag;
  // Runs after Open and before the update, on the fixture's simulator and the drive's personality,
  // so Open itself is not affected.
  std::function<void(sim::Simulator&, sim::Dm1120Personality&)> arrange;
  // The middle part that ImageLines puts between the opening and closing lines.
  std::string lines;
};

class ImageFaultTest : public Dm1120Test, public testing::WithParamInterface<ImageFault> {};

TEST_P(ImageFaultTest, FailsWithItsLineAndTheDriveKeepsItsFirmware) {
  const ImageFault& f = GetParam();
  sim::Drive& drive = AddDrive(f.type, {TransportOf(f.kind)});
  Open(f.kind, f.type);
  const auto before = drive.RunningImage();
  if (f.arrange) f.arrange(sim_, Personality());

  const Captured c = UpdateFromImage(MainImage(f.type), f.flag);

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, ImageLines(f.type, f.lines));
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  // The drive still reports OLDREV01 after the power cycle, so no failed path recorded the new
  // revision.
  EXPECT_EQ(drive.FirmwareRevision(), kOldRevision);
}

// Parses a fault text such as "nvme=0xC1,every,win=1117". If parsing fails, the test fails and a
// default-built Fault is returned.
sim::Fault Parsed(const std::string& text) {
  sim::Fault f;
  std::string error;
  EXPECT_TRUE(sim::ParseFault(text, &f, &error)) << error;
  return f;
}

// The update-status request (request code 23h) of the vendor channel.
sim::Fault StatusRequestFault() {
  sim::Fault f;
  // Matches a vendor FDh/50h write whose first data byte is request code 23h, with no 512-byte
  // minimum, unlike RequestOf in the package tests.
  f.predicate = [](const sim::DecodedCommand& c) {
    const bool write = c.kind == sim::CommandKind::kAtaTaskfile
                           ? c.ata.command == 0xFD && c.ata.SubCode() == 0x50
                           : c.hasNvme && c.NvmeOpcode() == 0xFD && c.Cdw(15) == 0x50;
    return write && !c.dataToDevice.empty() && c.dataToDevice[0] == 0x23;
  };
  // The fault applies to every matching command, each with Windows error 1117.
  f.every = true;
  f.winError = 1117;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImageFaultTest,
    testing::Values(
        ImageFault{"AuthorizationRefused", 2, IF_NVME_BRIDGE, 0,
                   [](sim::Simulator&, sim::Dm1120Personality& p) { p.Config().opensOnGoodResponse = false; },
                   "Error:Cmd Authorize error.\n"},
        ImageFault{"SataCodeWrite", 1, IF_SAT, 0,
                   [](sim::Simulator& s, sim::Dm1120Personality&) {
                     // nth=2 lets the first matching FDh/50h write through, so the later code
                     // write is the one that fails.
                     s.AddFault(Parsed("ata=0xFD,sub=0x50,nth=2,every,win=1117"));
                   },
                   "Error:Write code error, updatetype=0.\n"},
        ImageFault{"NvmeCodeWrite", 6, IF_NVME_MINIPORT, 0,
                   [](sim::Simulator& s, sim::Dm1120Personality&) {
                     s.AddFault(Parsed("nvme=0xC1,every,win=1117"));
                   },
                   "Error:Write code error, updatetype=0.\n"},
        ImageFault{"StatusRead", 1, IF_ATA, 0,
                   [](sim::Simulator& s, sim::Dm1120Personality&) { s.AddFault(StatusRequestFault()); },
                   "Error:Read update status  error!\n"},
        ImageFault{"BadStatus", 2, IF_NVME_IRST, 0,
                   [](sim::Simulator&, sim::Dm1120Personality& p) { p.Config().updateStatus = 0x5A; },
                   "Error:Update status error, updatetype=0 status=0x5A.\n"},
        ImageFault{"DM2263BadStatus", 6, IF_NVME_STORAGE, 0,
                   [](sim::Simulator&, sim::Dm1120Personality& p) { p.Config().updateStatus = 0x5A; },
                   "Error:Update status error, updatetype=0 status=0x5A.\n"},
        ImageFault{
            "StandardDownload", 1, IF_ATA, 1,
            [](sim::Simulator& s, sim::Dm1120Personality&) { s.AddFault(Parsed("ata=0x92,every,win=1117")); },
            "\nError:download code error, send download code cmd error, errcode:1117.\n"},
        ImageFault{
            "StandardNvmeDownload", 6, IF_NVME_MINIPORT, 1,
            [](sim::Simulator& s, sim::Dm1120Personality&) {
              // The standard DM2263XT download fails at opcode 11h, and the line reports 1117 as
              // errcode.
              s.AddFault(Parsed("nvme=0x11,every,win=1117"));
            },
            "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n"},
        // The bridge reports the drive's refusal in the NVMe completion: an
        // I/O device error.
        ImageFault{"StandardActivation", 2, IF_NVME_BRIDGE, 1,
                   [](sim::Simulator& s, sim::Dm1120Personality&) {
                     // This fault sets an NVMe completion status, not a Windows error, yet the
                     // expected line still shows errcode=1117.
                     s.AddFault(Parsed("nvme=0x10,every,nvme_status=0x107"));
                   },
                   "\nError:download code error, DownloadScanCode-->Send active cmd error, errcode=1117.\n"}),
    [](const testing::TestParamInfo<ImageFault>& info) { return std::string(info.param.name); });

// An image of another controller: written, then refused by the drive.
TEST_F(Dm1120Test, ImageOfAnotherControllerIsRefusedByTheDrive) {
  // A DM1160 drive is given a DM1120 image. The write goes through, then the drive returns status
  // 13h and counts one refused image.
  sim::Drive& drive = AddDrive(2, {sim::Transport::kStorage});
  Open(IF_NVME_STORAGE, 2);
  const auto before = drive.RunningImage();
  const Captured c = UpdateFromImage(MainImage(1), 0);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, ImageLines(2, "Error:Update status error, updatetype=0 status=0x13.\n"));
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(Personality().RefusedImages(), 1);
}

TEST_F(Dm1120Test, EmptyImageWritesNothing) {
  AddDrive(1, {sim::Transport::kAta});
  Open(IF_ATA, 1);
  for (std::uint8_t flag : {0, 1}) {
    // An empty image gives the same error line and -1 on both paths.
    const Captured c = UpdateFromImage({}, flag);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, ImageLines(1, "\nError:the image is empty.\n"));
  }
  // Neither call sent any command to the drive.
  EXPECT_TRUE(drive_->Commands().empty());
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

struct QueryCase {
  std::uint8_t type;
  std::uint8_t kind;
};

class QueryTest : public Dm1120Test, public testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, RevisionAndVersionQuietly) {
  const QueryCase q = GetParam();
  AddDrive(q.type, {TransportOf(q.kind)});
  // Type 1 also with enciphered regions: the version is outside them.
  if (q.type == 1) ChangeIdentity([](sim::Dm1120Identity& id) { id.encipheredRegions = true; });
  Open(q.kind, q.type);
  // The lambda returns 0 only so Capture has a result. Each getter must return its own buffer and
  // print nothing.
  const Captured c = Capture([&] {
    EXPECT_EQ(command_.GetFwRevision(), command_.revisionText);
    EXPECT_EQ(command_.GetFwVersion(), command_.versionText);
    return 0;
  });
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, kOldRevision);
  EXPECT_STREQ(command_.versionText, kRunningVersion);
  // A second reading overwrites the same buffer.
  drive_->SetFirmwareRevision("E1C2A3B4");
  EXPECT_EQ(command_.GetFwRevision(), command_.revisionText);
  EXPECT_STREQ(command_.revisionText, "E1C2A3B4");
}

// The drive does not offer the transport the context names.
TEST_P(QueryTest, NullOnAWrongTransport) {
  const QueryCase q = GetParam();
  // Picks another transport on the same bus: ATA and SAT swap for type 1, storage becomes IRST,
  // and any other NVMe kind becomes storage.
  const sim::Transport other =
      q.type == 1 ? (q.kind == IF_ATA ? sim::Transport::kSat : sim::Transport::kAta)
                  : (q.kind == IF_NVME_STORAGE ? sim::Transport::kIrst : sim::Transport::kStorage);
  AddDrive(q.type, {other});
  Open(q.kind, q.type);
  // The buffer is seeded so the test can show that a failed read leaves it alone.
  std::strcpy(command_.revisionText, "LASTREV1");
  const Captured c =
      Capture([&] { return command_.GetFwRevision() == nullptr && command_.GetFwVersion() == nullptr; });
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, "LASTREV1");
}

INSTANTIATE_TEST_SUITE_P(Transports, QueryTest,
                         testing::Values(QueryCase{1, IF_ATA}, QueryCase{1, IF_SAT},
                                         QueryCase{2, IF_NVME_STORAGE}, QueryCase{2, IF_NVME_MINIPORT},
                                         QueryCase{6, IF_NVME_BRIDGE}, QueryCase{6, IF_NVME_IRST}),
                         [](const testing::TestParamInfo<QueryCase>& info) {
                           return std::string(NameOf(info.param.type)) + "_" + KindName(info.param.kind);
                         });

// A SATA drive is not found through the NVMe kinds, nor an NVMe drive
// through the ATA kinds.
TEST_F(Dm1120Test, QueriesAcrossBusesFail) {
  // The SATA drive is reachable through both ATA transports, yet every NVMe kind and IF_UNKNOWN
  // must fail.
  AddDrive(1, {sim::Transport::kAta, sim::Transport::kSat});
  Open(IF_NVME_STORAGE, 1);
  for (std::uint8_t kind : {IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST, IF_UNKNOWN}) {
    // Only the kind in the shared context changes; the handle from Open stays.
    context_.interfaceKind = kind;
    EXPECT_EQ(command_.GetFwRevision(), nullptr) << int(kind);
    EXPECT_EQ(command_.GetFwVersion(), nullptr) << int(kind);
  }
}

TEST_F(Dm1120Test, NvmeTypeQueriesFailOnAtaKinds) {
  AddDrive(2, {sim::Transport::kStorage});
  Open(IF_ATA, 2);
  // IF_AUTO fails on the NVMe-type drive as well.
  for (std::uint8_t kind : {IF_ATA, IF_SAT, IF_AUTO}) {
    context_.interfaceKind = kind;
    EXPECT_EQ(command_.GetFwRevision(), nullptr) << int(kind);
    EXPECT_EQ(command_.GetFwVersion(), nullptr) << int(kind);
  }
}

}  // namespace
}  // namespace dm1120_test
