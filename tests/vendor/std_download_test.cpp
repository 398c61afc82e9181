// The standard firmware download on all six transports against the
// simulated drive's own download and activation model.
#include "device/std_download.h"

#include <string>

#include "vendor_fixture.h"

namespace vendor_test {
namespace {

// Control code SlotTableBackend matches to find the firmware-information answer it rewrites.
constexpr std::uint32_t kIoctlFirmwareGetInfo = 0x002D1C00;

// Reads the message buffer up to its first NUL; the zero-initialised buffer gives an empty string
// when nothing was written.
std::string Text(const std::array<char, 260>& message) { return std::string(message.data()); }

// Blocks of a DOWNLOAD MICROCODE command as the drive reads its registers.
std::uint32_t MicrocodeBlocks(const sim::DecodedCommand& c) {
  // The count is split over two registers: low byte in the count register, high byte in the LBA's
  // low byte; 0x80 blocks read back as count 0x80 with LBA low 0.
  return (c.ata.count & 0xFF) | static_cast<std::uint32_t>((c.ata.lba & 0xFF) << 8);
}
std::uint32_t MicrocodeOffset(const sim::DecodedCommand& c) {
  // The offset in blocks sits in LBA bits 8 to 23; a segment at block 0x80 has 0x80 there.
  return static_cast<std::uint32_t>((c.ata.lba >> 8) & 0xFFFF);
}

class DownloadTest : public VendorDriveTest {
 protected:
  std::vector<sim::DecodedCommand> Segments() const {
    std::vector<sim::DecodedCommand> out;
    // Keeps 92h commands whose features low byte is 03h, the segment form; the 0Fh activation sent
    // with the same opcode is left out, so counts cover data segments only.
    for (const auto& c : AtaCommands(0x92))
      if ((c.ata.features & 0xFF) == 0x03) out.push_back(c);
    return out;
  }
  void SettleActivation() {
    // Power-cycles only while a slot is pending, so images committed to run at the next reset
    // become running and the tests need not know which route activated at once.
    if (drive_->PendingSlot()) drive_->PowerCycle();
  }
  // Buffer of 260 chars that DownloadScanCode writes its outcome text into.
  std::array<char, 260> message_{};
};

// ---------------------------------------------------------------------------
// Every transport: the drive ends up running exactly the image
// ---------------------------------------------------------------------------

class EveryTransportTest : public DownloadTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(EveryTransportTest, DownloadWithActivationRunsTheImage) {
  Open(GetParam(), 14);
  // Activation is requested with chunk 0; one activation must follow on every transport.
  const std::vector<std::uint8_t> image = Image(200704, 1);  // 392 blocks, a multiple of 4
  ASSERT_NE(
      0, DownloadScanCode(&ctx_, image.data(), static_cast<std::uint32_t>(image.size()), message_, true, 0))
      << Text(message_);
  SettleActivation();
  EXPECT_EQ(drive_->RunningImage(), image);
  EXPECT_EQ(drive_->ActivationCount(), 1);
}

TEST_P(EveryTransportTest, DownloadThenFwCommitRunsTheImage) {
  Open(GetParam(), 14);
  const std::vector<std::uint8_t> image = Image(49152, 2);
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), static_cast<std::uint32_t>(image.size()), message_,
                                false, 4096))
      << Text(message_);
  // With activation off and a 4096-byte chunk the download only stages the image.
  EXPECT_NE(drive_->RunningImage(), image);
  // Storage commits with 9 and the other routes with 25; StorageActivationTest below shows both
  // replace the slot's image.
  const std::uint32_t value = GetParam() == IF_NVME_STORAGE ? 9 : 25;
  ASSERT_NE(0, FwCommit(&ctx_, value, 1, nullptr));
  SettleActivation();
  EXPECT_EQ(drive_->RunningImage(), image);
}

INSTANTIATE_TEST_SUITE_P(AllTransports, EveryTransportTest,
                         ::testing::Values(IF_SAT, IF_ATA, IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE,
                                           IF_NVME_IRST),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---------------------------------------------------------------------------
// Segmenting
// ---------------------------------------------------------------------------

TEST_F(DownloadTest, MiniportSendsThreeSegmentsFor300000Bytes) {
  Open(IF_NVME_MINIPORT, 14);
  const std::vector<std::uint8_t> image = Image(300000, 3);
  // Chunk 0 picks the default segment size, so 300000 bytes split as 131072 + 131072 + 37856.
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 300000, message_, true, 0)) << Text(message_);
  const auto segments = NvmeCommands(0x11);
  ASSERT_EQ(segments.size(), 3u);
  const std::uint32_t lengths[] = {131072, 131072, 37856};
  const std::uint32_t offsets[] = {0, 131072, 262144};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].dataToDevice.size(), lengths[i]);
    // CDW10 is the segment length in dwords minus one and CDW11 the offset in dwords.
    EXPECT_EQ(segments[i].Cdw(10), lengths[i] / 4 - 1);
    EXPECT_EQ(segments[i].Cdw(11), offsets[i] / 4);
  }
  // Worked tail: 37856 / 4 - 1 = 9463 = 0x24F7, and 262144 / 4 = 65536 = 0x10000.
  EXPECT_EQ(segments[2].Cdw(10), 0x24F7u);
  EXPECT_EQ(segments[2].Cdw(11), 0x10000u);
  const auto commits = NvmeCommands(0x10);
  ASSERT_EQ(commits.size(), 1u);
  // Activation adds exactly one commit, with CDW10 9.
  EXPECT_EQ(commits[0].Cdw(10), 9u);
  SettleActivation();
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(DownloadTest, ImageShorterThanTheChunkIsOneSegment) {
  Open(IF_NVME_BRIDGE, 14);
  const std::vector<std::uint8_t> image = Image(1000, 4);
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 1000, message_, false, 0)) << Text(message_);
  const auto segments = NvmeCommands(0x11);
  ASSERT_EQ(segments.size(), 1u);
  // 1000 bytes fit one dword-aligned segment: 1000 / 4 - 1 = 249.
  EXPECT_EQ(segments[0].Cdw(10), 1000u / 4 - 1);
  EXPECT_EQ(segments[0].dataToDevice, image);
}

TEST_F(DownloadTest, NvmeChunkIsTakenDownToWholeDwords) {
  Open(IF_NVME_MINIPORT, 14);
  const std::vector<std::uint8_t> image = Image(3000, 6);
  // The requested chunk of 1001 is cut to 1000, a whole number of dwords, so 3000 bytes become
  // three segments at dword offsets 0, 250 and 500.
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 3000, message_, true, 1001)) << Text(message_);
  const auto segments = NvmeCommands(0x11);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1].Cdw(11), 1000u / 4);
  EXPECT_EQ(segments[2].Cdw(10), 1000u / 4 - 1);
  SettleActivation();
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(DownloadTest, NvmeTailIsRaisedToWholeDwords) {
  Open(IF_NVME_IRST, 14);
  const std::vector<std::uint8_t> image = Image(4097, 5);
  // 4097 bytes with a 4096-byte chunk leave a one-byte tail, sent padded to four bytes: the staged
  // image is 4100 bytes with zeros after the image.
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 4097, message_, false, 4096)) << Text(message_);
  std::vector<std::uint8_t> staged = drive_->StagedImage();
  ASSERT_EQ(staged.size(), 4100u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), staged.begin()));
  EXPECT_EQ(staged[4097], 0);
}

// One case: the word235 value the drive reports, the chunk passed to DownloadScanCode, and the
// blocks each segment is expected to carry.
struct WordCase {
  std::uint16_t word235;
  std::uint32_t chunk;
  std::uint32_t blocks;
};

class AtaBlocksTest : public DownloadTest,
                      public ::testing::WithParamInterface<std::tuple<std::uint8_t, WordCase>> {};

TEST_P(AtaBlocksTest, BlocksPerCommand) {
  // Named, not a structured binding: clang 14 cannot capture one in a lambda.
  const std::uint8_t kind = std::get<0>(GetParam());
  const WordCase c = std::get<1>(GetParam());
  // The config change makes the simulated identify data report c.word235 before the drive opens.
  Open(kind, 17, {}, [&](sim::DriveConfig& dc) { dc.ata.word235 = c.word235; });
  const std::vector<std::uint8_t> image = Image(128 * 512, 6);
  // The image is 128 blocks, so there are 128 / blocks segments, segment i starting at block i *
  // blocks, and activation must leave the image running.
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), static_cast<std::uint32_t>(image.size()), message_, true,
                                c.chunk))
      << Text(message_);
  const auto segments = Segments();
  ASSERT_EQ(segments.size(), 128 / c.blocks);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(MicrocodeBlocks(segments[i]), c.blocks);
    EXPECT_EQ(MicrocodeOffset(segments[i]), i * c.blocks);
  }
  EXPECT_EQ(drive_->RunningImage(), image);
}

// As the cases show, word235 values 64 and 128 set the blocks per segment while 0, 129 and 200
// give 32; a 4096-byte chunk overrides the word with 8 blocks, and chunks of 511 or 1 byte, under
// one block, leave the word's 64.
INSTANTIATE_TEST_SUITE_P(Words, AtaBlocksTest,
                         ::testing::Combine(::testing::Values(IF_SAT, IF_ATA),
                                            ::testing::Values(WordCase{200, 0, 32}, WordCase{64, 0, 64},
                                                              WordCase{0, 0, 32}, WordCase{128, 0, 128},
                                                              WordCase{129, 0, 32}, WordCase{64, 4096, 8},
                                                              WordCase{64, 511, 64}, WordCase{64, 1, 64})));

TEST_F(DownloadTest, AtaTailIsSentAsAWholeZeroFilledBlock) {
  Open(IF_ATA, 1);
  const std::vector<std::uint8_t> image = Image(1000, 7);
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 1000, message_, true, 0)) << Text(message_);
  const std::vector<std::uint8_t>& running = drive_->RunningImage();
  // 1000 bytes round up to two whole 512-byte blocks, 1024, and the 24 padding bytes arrive as
  // zero.
  ASSERT_EQ(running.size(), 1024u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), running.begin()));
  EXPECT_TRUE(std::all_of(running.begin() + 1000, running.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DownloadTest, AtaWithoutActivationLeavesTheImageStaged) {
  Open(IF_SAT, 1);
  const std::vector<std::uint8_t> image = Image(8192, 8);
  ASSERT_EQ(1, DownloadScanCode(&ctx_, image.data(), 8192, message_, false, 0));
  EXPECT_EQ(drive_->StagedImage(), image);
  EXPECT_EQ(drive_->ActivationCount(), 0);
  // Without activation the image is only staged and nothing activated; FwCommit then sends the 92h
  // activation with features 0Fh, the last 92h command in the log.
  ASSERT_EQ(1, FwCommit(&ctx_, 0, 0, nullptr));
  EXPECT_EQ(drive_->RunningImage(), image);
  const auto activation = AtaCommands(0x92).back();
  EXPECT_EQ(activation.ata.features & 0xFF, 0x0F);
}

// ---------------------------------------------------------------------------
// Slot choice of the storage path
// ---------------------------------------------------------------------------

// Stands between the host and the simulator and rewrites the slot table of
// the firmware-information answer, as some drivers report it.
class SlotTableBackend : public platform::DeviceBackend {
 public:
  // Open and Close go straight to the simulator; Ioctl forwards first and rewrites only the answer
  // afterwards.
  SlotTableBackend(sim::Simulator& sim, std::vector<std::pair<std::uint8_t, bool>> slots)
      : sim_(sim), slots_(std::move(slots)) {}
  platform::Handle Open(const char* path) override { return sim_.Open(path); }
  bool Close(platform::Handle handle) override { return sim_.Close(handle); }
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* returned) override {
    const bool ok = sim_.Ioctl(handle, code, in, inSize, out, outSize, returned);
    // Only a successful firmware-information call with room for the 24-byte header and every
    // 32-byte entry is rewritten; three slots need 24 + 96 = 120 bytes, and smaller answers pass
    // unchanged.
    if (ok && code == kIoctlFirmwareGetInfo && outSize >= 24 + 32 * slots_.size()) {
      auto* info = static_cast<std::uint8_t*>(out);
      // Byte 9 gets the slot count; each entry from byte 24 on is zeroed, then gets its slot
      // number at byte 8 and 1 at byte 9 when read-only.
      info[9] = static_cast<std::uint8_t>(slots_.size());
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::uint8_t* entry = info + 24 + 32 * i;
        std::memset(entry, 0, 32);
        entry[8] = slots_[i].first;
        entry[9] = slots_[i].second ? 1 : 0;
      }
    }
    return ok;
  }

 private:
  sim::Simulator& sim_;
  std::vector<std::pair<std::uint8_t, bool>> slots_;
};

struct SlotCase {
  std::vector<std::pair<std::uint8_t, bool>> slots;  // number, read-only
  std::uint8_t expected;
};

// Gives each parameter a short printed form in test output.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << "slot " << int(c.expected); }

class StorageSlotTest : public DownloadTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(StorageSlotTest, DownloadGoesToTheChosenSlot) {
  Open(IF_NVME_STORAGE, 14, {}, [](sim::DriveConfig& dc) { dc.nvme.slotCount = 3; });
  SlotTableBackend backend(sim_, GetParam().slots);
  // The backend is installed only around the download and the simulator is put back before any
  // assertion, since a failing ASSERT returns at once and would leave the local backend installed.
  platform::InstallDeviceBackend(&backend);
  const std::vector<std::uint8_t> image = Image(4096, 9);
  const int result = DownloadScanCode(&ctx_, image.data(), 4096, message_, false, 0);
  platform::InstallDeviceBackend(&sim_);
  ASSERT_NE(0, result) << Text(message_);
  std::vector<sim::DecodedCommand> downloads;
  for (const auto& c : drive_->Commands())
    if (c.kind == sim::CommandKind::kStorageFwDownload) downloads.push_back(c);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].firmware.slot, GetParam().expected);
  // Every download carries flags 1, whichever slot is chosen.
  EXPECT_EQ(downloads[0].firmware.flags, 1u);
}

// With slot 1 read-only and 2 and 3 writable the download goes to 2; with 1 and 2 both writable it
// goes to 1.
INSTANTIATE_TEST_SUITE_P(
    Tables, StorageSlotTest,
    ::testing::Values(SlotCase{{{1, true}, {0xFF, false}}, 1},  // the only writable slot says FFh
                      SlotCase{{{1, true}, {2, false}, {3, false}}, 2}, SlotCase{{{1, false}, {2, false}}, 1},
                      SlotCase{{{2, true}, {3, true}}, 2}));  // none writable: the first entry

// ---------------------------------------------------------------------------
// Intel RST activation outcome
// ---------------------------------------------------------------------------

struct RstCase {
  std::uint32_t returnCode;
  int result;
  const char* text;
};

class RstActivationTest : public DownloadTest, public ::testing::WithParamInterface<RstCase> {};

TEST_P(RstActivationTest, MessageNamesTheOutcome) {
  Open(IF_NVME_IRST, 14);
  sim::Fault fault;
  // The fault makes the activation answer with the case's SRB return code, so result and message
  // depend on that code alone.
  fault.kind = sim::CommandKind::kRstFwActivate;
  fault.srbReturnCode = GetParam().returnCode;
  sim_.AddFault(fault);
  const std::vector<std::uint8_t> image = Image(4096, 10);
  EXPECT_EQ(GetParam().result, DownloadScanCode(&ctx_, image.data(), 4096, message_, true, 0));
  EXPECT_EQ(Text(message_), GetParam().text);
}

// Codes 7 and 6 fail with result 0; 0x20 returns 1 with the reboot text.
INSTANTIATE_TEST_SUITE_P(
    Codes, RstActivationTest,
    ::testing::Values(RstCase{7, 0, "FirmwareUpgrade - firmware activate, invalid firmware image."},
                      RstCase{6, 0, "FirmwareUpgrade - firmware activate, slot number invalid."},
                      RstCase{0x20, 1,
                              "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER"}));

TEST_F(DownloadTest, RstRebootNeededIsACommitThatWaitsForTheReset) {
  // With activation without reset off, the success comes with the reboot text and
  // ctx_.imageAwaitsReset set, and the old image runs until the power cycle.
  Open(IF_NVME_IRST, 14, {}, [](sim::DriveConfig& d) { d.nvme.activationWithoutReset = false; });
  const std::vector<std::uint8_t> image = Image(4096, 12);
  ASSERT_EQ(1, DownloadScanCode(&ctx_, image.data(), 4096, message_, true, 0));
  EXPECT_EQ(Text(message_), "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER");
  EXPECT_TRUE(ctx_.imageAwaitsReset);
  EXPECT_NE(drive_->RunningImage(), image);
  drive_->PowerCycle();
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(DownloadTest, RstSuccessLeavesTheSuccessText) {
  Open(IF_NVME_IRST, 14);
  const std::vector<std::uint8_t> image = Image(4096, 11);
  ASSERT_EQ(1, DownloadScanCode(&ctx_, image.data(), 4096, message_, true, 0));
  // A plain success carries no reboot text.
  EXPECT_EQ(Text(message_), "NVMeFwActive_ISRT - firmware activate succeeded");
}

// ---------------------------------------------------------------------------
// Refusals and failures: result 0, one message, nothing printed
// ---------------------------------------------------------------------------

struct RefusalCase {
  // Case name, transport, optional config change, optional fault installer, activation flag and
  // the expected message.
  const char* name;
  std::uint8_t kind;
  std::function<void(sim::DriveConfig&)> adjust;
  std::function<void(sim::Simulator&)> faults;
  bool activate;
  std::string expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public DownloadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FailsWithItsMessage) {
  const RefusalCase& c = GetParam();
  Open(c.kind, 14, {}, c.adjust);
  if (c.faults) c.faults(sim_);
  const std::vector<std::uint8_t> image = Image(131072, 12);  // two ATA segments
  const std::vector<std::uint8_t> before = drive_->RunningImage();
  // Starts at -1, so a result of 0 can only come from the call inside StdoutOf.
  int result = -1;
  // Captures what the call writes to stdout; a failure must report only through message_, so the
  // capture must be empty.
  const std::string printed =
      StdoutOf([&] { result = DownloadScanCode(&ctx_, image.data(), 131072, message_, c.activate, 0); });
  EXPECT_EQ(result, 0);
  // Messages that end in an error code are compared up to the code when
  // the code is the system's choice.
  const char last = c.expected.back();
  // An expected text ending in ':' or '=' is compared only as a prefix of the message.
  if (last == ':' || last == '=') {
    EXPECT_EQ(Text(message_).substr(0, c.expected.size()), c.expected);
  } else {
    EXPECT_EQ(Text(message_), c.expected);
  }
  EXPECT_EQ(printed, "");
  // A refused or failed download leaves the running image as it was.
  EXPECT_EQ(drive_->RunningImage(), before);
}

// Builds a fault that fails the nth command the match selects with the platform's I/O-device
// error, which the exact messages show as 1117.
sim::Fault WinErrorOn(std::function<void(sim::Fault&)> match, std::uint32_t nth = 1) {
  sim::Fault f;
  match(f);
  f.nth = nth;
  f.winError = platform::kErrorIoDevice;
  return f;
}

const RefusalCase kRefusals[] = {
    {"ata_identify", IF_ATA, nullptr,
     [](sim::Simulator& s) { s.AddFault(WinErrorOn([](sim::Fault& f) { f.ataCommand = 0xEC; })); }, true,
     "send identify cmd error, errcode:1117"},
    {"ata_no_microcode", IF_SAT, [](sim::DriveConfig& d) { d.ata.downloadMicrocodeSupported = false; },
     nullptr, true, "Device does not support download code cmd."},
    {"ata_no_segments", IF_ATA, [](sim::DriveConfig& d) { d.ata.segmentedEnabled = false; }, nullptr, true,
     "Device does not support download code cmd."},
    {"ata_segment", IF_SAT, nullptr,
     [](sim::Simulator& s) { s.AddFault(WinErrorOn([](sim::Fault& f) { f.ataCommand = 0x92; }, 2)); }, true,
     "send download code cmd error, errcode:1117"},
    {"ata_activate", IF_SAT, nullptr,
     [](sim::Simulator& s) {
       sim::Fault f;
       f.ataCommand = 0x92;
       f.features = 0x0F;
       // every makes the abort hit each activation attempt, not only the first.
       f.every = true;
       f.ataError = sim::kAtaErrorAbort;
       s.AddFault(f);
     },
     true, "send active cmd error, errcode:"},
    {"storage_get_info", IF_NVME_STORAGE, nullptr,
     [](sim::Simulator& s) {
       // Failing the get-info call stops the storage route before any download is sent.
       s.AddFault(WinErrorOn([](sim::Fault& f) { f.kind = sim::CommandKind::kStorageFwGetInfo; }));
     },
     true, "DownloadScanCode-->(NVMeGetHwInfo_win) Device not support download code."},
    {"storage_no_upgrade", IF_NVME_STORAGE, [](sim::DriveConfig& d) { d.nvme.upgradeSupport = false; },
     nullptr, true, "DownloadScanCode-->(pHwInfo->SupportUpgrade=0)Device not support download code."},
    {"storage_segment", IF_NVME_STORAGE, nullptr,
     [](sim::Simulator& s) {
       s.AddFault(WinErrorOn([](sim::Fault& f) { f.kind = sim::CommandKind::kStorageFwDownload; }));
     },
     true, "DownloadScanCode-->Send download cmd error, errcode=1117"},
    {"storage_activate", IF_NVME_STORAGE, nullptr,
     [](sim::Simulator& s) {
       s.AddFault(WinErrorOn([](sim::Fault& f) { f.kind = sim::CommandKind::kStorageFwActivate; }));
     },
     true, "DownloadScanCode-->send active cmd error, errcode:1117"},
    {"miniport_identify", IF_NVME_MINIPORT, nullptr,
     [](sim::Simulator& s) {
       s.AddFault(WinErrorOn([](sim::Fault& f) {
         f.nvmeOpcode = 0x06;
         // Here every identify fails and only the message prefix is compared; bridge_identify
         // below fails the first one only and expects the exact code.
         f.every = true;
       }));
     },
     true, "DownloadScanCode-->IdentifyDevice error, errcode:"},
    {"miniport_no_download", IF_NVME_MINIPORT, [](sim::DriveConfig& d) { d.nvme.oacs = 0; }, nullptr, true,
     "DownloadScanCode-->Device not support download code."},
    {"miniport_segment", IF_NVME_MINIPORT, nullptr,
     [](sim::Simulator& s) {
       s.AddFault(WinErrorOn([](sim::Fault& f) {
         f.nvmeOpcode = 0x11;
         // Every 11h download fails, so no retry can get a segment through.
         f.every = true;
       }));
     },
     true, "DownloadScanCode-->Send download cmd error, errcode="},
    {"miniport_activate", IF_NVME_MINIPORT, nullptr,
     [](sim::Simulator& s) {
       s.AddFault(WinErrorOn([](sim::Fault& f) {
         f.nvmeOpcode = 0x10;
         // Every 10h commit fails, after the download segments have gone through.
         f.every = true;
       }));
     },
     true, "DownloadScanCode-->Send active cmd error, errcode="},
    {"bridge_identify", IF_NVME_BRIDGE, nullptr,
     [](sim::Simulator& s) { s.AddFault(WinErrorOn([](sim::Fault& f) { f.nvmeOpcode = 0x06; })); }, true,
     "DownloadScanCode-->IdentifyDevice error, errcode=1117"},
    {"bridge_segment", IF_NVME_BRIDGE, nullptr,
     [](sim::Simulator& s) {
       sim::Fault f;
       f.nvmeOpcode = 0x11;
       // The third 11h command is answered with an NVMe status rather than a system error, so the
       // code after '=' is not compared.
       f.nth = 3;
       f.nvmeStatus = sim::kNvmeInvalidField;
       s.AddFault(f);
     },
     true, "DownloadScanCode-->Send download cmd error, errcode="},
    {"bridge_activate", IF_NVME_BRIDGE, nullptr,
     [](sim::Simulator& s) {
       sim::Fault f;
       f.nvmeOpcode = 0x10;
       // The commit is rejected with an NVMe status, not a system error.
       f.nvmeStatus = sim::kNvmeInvalidFirmwareImage;
       s.AddFault(f);
     },
     true, "DownloadScanCode-->Send active cmd error, errcode="},
    {"irst_get_info", IF_NVME_IRST, nullptr,
     [](sim::Simulator& s) {
       sim::Fault f;
       f.kind = sim::CommandKind::kRstFwGetInfo;
       // A non-zero SRB return code on get-info appears in hex in the message.
       f.srbReturnCode = 0x10;
       s.AddFault(f);
     },
     true, "Get Firmware Information Failed: 0x10"},
    {"irst_segment", IF_NVME_IRST, nullptr,
     [](sim::Simulator& s) {
       sim::Fault f;
       f.kind = sim::CommandKind::kRstFwDownload;
       // Return code 1 on the download fails the segment with result 0.
       f.srbReturnCode = 1;
       s.AddFault(f);
     },
     true, "DownloadScanCode-->Send download cmd error, errcode="},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, NoMessageBufferOnlySuppressesTheText) {
  Open(IF_NVME_MINIPORT, 14, {}, [](sim::DriveConfig& d) { d.nvme.oacs = 0; });
  const std::vector<std::uint8_t> image = Image(4096, 13);
  // With {} as the message buffer the refusal still returns 0; only the text is dropped.
  EXPECT_EQ(0, DownloadScanCode(&ctx_, image.data(), 4096, {}, true, 0));
}

TEST_F(DownloadTest, UnknownKindSendsNothing) {
  Open(IF_NVME_MINIPORT, 14);
  // The kind is set to IF_AUTO after Open: download and commit both return 0 and send nothing.
  ctx_.interfaceKind = IF_AUTO;
  const std::vector<std::uint8_t> image = Image(4096, 14);
  EXPECT_EQ(0, DownloadScanCode(&ctx_, image.data(), 4096, message_, true, 0));
  EXPECT_EQ(0, FwCommit(&ctx_, 9, 1, nullptr));
  EXPECT_TRUE(drive_->Commands().empty());
}

// ---------------------------------------------------------------------------
// FwCommit and VC_STD_DownloadMicroCode
// ---------------------------------------------------------------------------

// Both commit values mean "the downloaded image replaces the slot's": the
// activation carries the controller flag only, never switch-to-existing,
// which a drive that needs a reset carries out by dropping the download.
class StorageActivationTest : public DownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StorageActivationTest, NeverSwitchesToTheExistingImage) {
  const bool atOnce = GetParam();
  Open(IF_NVME_STORAGE, 14, {}, [&](sim::DriveConfig& d) { d.nvme.activationWithoutReset = atOnce; });
  for (std::uint32_t value : {9u, 25u}) {
    // Each pass uses an image seeded by its value, so the second pass proves the second commit
    // replaced the first image.
    const std::vector<std::uint8_t> image = Image(4096, static_cast<std::uint8_t>(value));
    ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 4096, message_, false, 0)) << Text(message_);
    // Clearing the log after the download leaves only the commit's commands to inspect.
    drive_->ClearLog();
    // kCommitActive when the drive activates at once, kCommitAtNextReset when it waits; only the
    // latter sets ctx_.imageAwaitsReset.
    ASSERT_EQ(atOnce ? kCommitActive : kCommitAtNextReset,
              CommitDownloadedImage(&ctx_, value, nullptr, message_))
        << Text(message_);
    std::vector<sim::DecodedCommand> activations;
    for (const auto& c : drive_->Commands())
      if (c.kind == sim::CommandKind::kStorageFwActivate) activations.push_back(c);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].firmware.slot, 1);
    EXPECT_EQ(activations[0].firmware.flags, 1u);
    EXPECT_EQ(ctx_.imageAwaitsReset, !atOnce);
    SettleActivation();
    EXPECT_EQ(drive_->RunningImage(), image);
  }
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrAtReset, StorageActivationTest, ::testing::Bool());

// The commit names the slot the download went to: with slot 1 read-only,
// slot 2 on every route, whatever slot the caller's value names.
class ReadOnlySlot1Test : public DownloadTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ReadOnlySlot1Test, CommitNamesTheFirstWritableSlot) {
  // Runs on all four NVMe routes; after settling, the drive runs the image from slot 2.
  Open(GetParam(), 14, {}, [](sim::DriveConfig& d) { d.nvme.slot1ReadOnly = true; });
  const std::vector<std::uint8_t> image = Image(4096, 22);
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 4096, message_, true, 0)) << Text(message_);
  SettleActivation();
  EXPECT_EQ(drive_->RunningImage(), image);
  EXPECT_EQ(drive_->ActiveSlot(), 2);
}

INSTANTIATE_TEST_SUITE_P(NvmeRoutes, ReadOnlySlot1Test,
                         ::testing::Values(IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST));

// A drive that answers the commit with success but keeps the old image
// (here: asked to activate the image already in the slot) fails the commit.
TEST_F(DownloadTest, ACommitTheDriveDidNotKeepFails) {
  Open(IF_NVME_MINIPORT, 14, {}, [](sim::DriveConfig& d) {
    d.nvme.activationWithoutReset = false;
    d.revisionAfterUpdate = "NEWREV01";
  });
  const std::vector<std::uint8_t> image = Image(4096, 21);
  ASSERT_NE(0, DownloadScanCode(&ctx_, image.data(), 4096, message_, false, 0)) << Text(message_);
  // The commit gets the revision the new image should report; kCommitFailed and an unset
  // imageAwaitsReset show a success answer alone was not accepted.
  EXPECT_EQ(kCommitFailed,
            CommitDownloadedImage(&ctx_, nvme::FirmwareCommitCdw10(1, nvme::kCommitActivateExistingAtReset),
                                  "NEWREV01", message_));
  EXPECT_EQ(Text(message_), "the drive did not keep the new firmware");
  EXPECT_FALSE(ctx_.imageAwaitsReset);
}

TEST_F(DownloadTest, MicroCodeSegmentsInTheTwelveByteForm) {
  Open(IF_SAT, 9, {}, [](sim::DriveConfig& d) { d.ata.word235 = 0; });
  const std::vector<std::uint8_t> image = Image(2 * 200 * 512, 15);
  // 200 blocks at offset 0 and 200 at offset 200 together stage the whole 2 * 200 * 512 bytes.
  ASSERT_EQ(1, VC_STD_DownloadMicroCode(&ctx_, image.data(), 200, 0));
  ASSERT_EQ(1, VC_STD_DownloadMicroCode(&ctx_, image.data() + 200 * 512, 200, 200));
  // CDB of the second segment as ATA PASS-THROUGH(12): features 03h, count C8h (200 blocks, high
  // byte 00 in LBA low), LBA mid C8h for offset 200, device E0h, command 92h.
  const std::vector<std::uint8_t> cdb = {0xA1, 0x0A, 0x06, 0x03, 0xC8, 0x00,
                                         0xC8, 0x00, 0xE0, 0x92, 0x00, 0x00};
  EXPECT_EQ(drive_->Commands().back().cdb, cdb);
  EXPECT_EQ(drive_->StagedImage(), image);
}

TEST_F(DownloadTest, MicroCodeSegmentOnAtaUsesTheDownloadRegisters) {
  Open(IF_ATA, 7, {}, [](sim::DriveConfig& d) { d.ata.word235 = 0; });
  const std::vector<std::uint8_t> image = Image(0xC0 * 512, 16);
  // 0x80 blocks at 0 and 0x40 blocks at 0x80 stage 0xC0 blocks, the whole image.
  ASSERT_EQ(1, VC_STD_DownloadMicroCode(&ctx_, image.data(), 0x80, 0));
  ASSERT_EQ(1, VC_STD_DownloadMicroCode(&ctx_, image.data() + 0x80 * 512, 0x40, 0x80));
  const auto segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(MicrocodeBlocks(segments[0]), 0x80u);
  EXPECT_EQ(MicrocodeBlocks(segments[1]), 0x40u);
  EXPECT_EQ(MicrocodeOffset(segments[1]), 0x80u);
  EXPECT_EQ(segments[1].ataFlags & 0x0F, 0x05);  // DRDY_REQUIRED | DATA_OUT, buffered
  EXPECT_EQ(drive_->StagedImage(), image);

  // The buffered form carries at most 64 KiB: 256 blocks are refused
  // before any I/O.
  const std::vector<std::uint8_t> big = Image(0x100 * 512, 17);
  const std::size_t commands = drive_->Commands().size();
  // 256 blocks return 2 and the command count stays as it was.
  EXPECT_EQ(2, VC_STD_DownloadMicroCode(&ctx_, big.data(), 0x100, 0));
  EXPECT_EQ(drive_->Commands().size(), commands);

  sim::Fault slow;
  slow.ataCommand = 0x92;
  slow.delayMs = 11000;
  sim_.AddFault(slow);
  // The 11-second delay on 92h makes the call return 2; ClearFaults then removes it, so the abort
  // alone decides the last call.
  EXPECT_EQ(2, VC_STD_DownloadMicroCode(&ctx_, image.data(), 8, 0x180));
  sim_.ClearFaults();
  sim::Fault refuse;
  refuse.ataCommand = 0x92;
  refuse.ataError = sim::kAtaErrorAbort;
  sim_.AddFault(refuse);
  // An aborted 92h also returns 2.
  EXPECT_EQ(2, VC_STD_DownloadMicroCode(&ctx_, image.data(), 8, 0));
}

}  // namespace
}  // namespace vendor_test
