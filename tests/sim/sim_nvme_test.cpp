// The NVMe drive model through its four envelopes: the storage interface
// (property queries, protocol command, firmware requests), the "NvmeMini"
// and RST SRBs on the port device, and the USB bridge tunnel.
#include "tests/sim/sim_test_util.h"

namespace simtest {
namespace {

using sim::Transport;

// Add builds the drive from NvmeConfig, whose default number 1 makes it PHYSICALDRIVE1 and whose
// address puts its port at 3.
class NvmeTest : public SimFixture {
 protected:
  sim::Drive& Add(std::set<Transport> transports, int number = 1) {
    return sim_.AddDrive(NvmeConfig(std::move(transports), number));
  }
};

// --- storage interface -------------------------------------------------------

TEST_F(NvmeTest, IdentifyControllerThroughPropertyQuery) {
  sim::Drive& d = Add({Transport::kStorage});
  platform::Handle h = OpenDrive(1);
  // Asks for identify data with CNS 1 in CDW10 and 4096 data bytes, as the logged command checked
  // below confirms.
  IoReply r = Io(h, sim::kIoctlStorageQueryProperty, ProtocolQuery(1, 1, 0, 4096));
  ASSERT_TRUE(r.ok) << r.error;
  const std::uint8_t* out = r.buffer.data();
  EXPECT_EQ(R32(out), 48u);      // descriptor Version
  EXPECT_EQ(R32(out + 4), 48u);  // descriptor Size
  // The reply is an 8-byte descriptor head followed by the protocol-specific block. The data
  // offset at 16 inside that block counts from the block's start, so identify data begins at 8 +
  // offset.
  const std::uint32_t dataOffset = R32(out + 8 + 16);
  const std::uint8_t* id = out + 8 + dataOffset;
  // Bytes from 24 hold the model and bytes 64..71 the firmware revision; only the leading
  // characters of the padded model are compared.
  EXPECT_EQ(std::string(id + 24, id + 33), "QRN4T256B");
  EXPECT_EQ(std::string(id + 64, id + 72), "OLDREV01");
  EXPECT_EQ(R16(id + 256) & 0x4, 0x4);  // OACS: firmware commands
  EXPECT_EQ(id[260], 0x14);             // FRMW: 2 slots, activation without reset
  const sim::DecodedCommand& c = Last(d);
  EXPECT_EQ(c.kind, sim::CommandKind::kPropertyQuery);
  EXPECT_EQ(c.NvmeOpcode(), 0x06);
  EXPECT_EQ(c.Cdw(10), 1u);
}

TEST_F(NvmeTest, FirmwareSlotLogThroughPropertyQuery) {
  sim::DriveConfig c = NvmeConfig({Transport::kStorage});
  c.nvme.slotCount = 3;
  c.nvme.slotRevisions = {"OLDREV01", "", "SPARE003"};
  sim_.AddDrive(c);
  platform::Handle h = OpenDrive(1);
  // the log id in the low byte, the dword count above it (the driver uses the low byte)
  IoReply r = Io(h, sim::kIoctlStorageQueryProperty, ProtocolQuery(2, 0x03 | (127 << 16), 0, 512));
  ASSERT_TRUE(r.ok);
  // Log data starts 48 bytes into the reply. The active slot is in bits 2:0 of byte 0, and slot
  // n's 8-byte revision is at 8n, so slot 2's empty entry lies between the two checked.
  const std::uint8_t* log = r.buffer.data() + 48;
  EXPECT_EQ(log[0] & 7, 1);  // active slot
  EXPECT_EQ(std::string(log + 8, log + 16), "OLDREV01");
  EXPECT_EQ(std::string(log + 24, log + 32), "SPARE003");
}

TEST_F(NvmeTest, MalformedPropertyQueriesFail) {
  Add({Transport::kStorage});
  platform::Handle h = OpenDrive(1);
  // Each case changes one field of a fresh, valid identify query: query type at 4, protocol type
  // at 8, data type at 12, data offset at 24 or data length at 28. One case instead shrinks the
  // output to 1024 bytes, too small for 4096 bytes of data.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    std::size_t outSize;
    std::uint32_t error;
  } cases[] = {
      {"protocol type ATA", [](Bytes& b) { W32(&b[8], 2); }, SIZE_MAX, platform::kErrorInvalidParameter},
      {"data offset inside the block", [](Bytes& b) { W32(&b[24], 32); }, SIZE_MAX,
       platform::kErrorInvalidParameter},
      {"identify shorter than 4096", [](Bytes& b) { W32(&b[28], 512); }, SIZE_MAX,
       platform::kErrorInvalidParameter},
      {"output cannot hold the data", [](Bytes&) {}, 1024, platform::kErrorInsufficientBuffer},
      {"unknown data type", [](Bytes& b) { W32(&b[12], 9); }, SIZE_MAX, platform::kErrorInvalidParameter},
      {"unknown query type", [](Bytes& b) { W32(&b[4], 7); }, SIZE_MAX, platform::kErrorInvalidParameter},
  };
  for (auto& c : cases) {
    Bytes q = ProtocolQuery(1, 1, 0, 4096);
    c.mutate(q);
    IoReply r = Io(h, sim::kIoctlStorageQueryProperty, q, c.outSize);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

TEST_F(NvmeTest, StorageFirmwareDownloadAndActivateRunsTheImage) {
  sim::Drive& d = Add({Transport::kStorage});
  platform::Handle h = OpenDrive(1);
  IoReply info = Io(h, sim::kIoctlStorageFirmwareGetInfo, FwGetInfoQuery());
  ASSERT_TRUE(info.ok);
  // Bit 0 of byte 8 is upgrade support and byte 9 is the slot count. Slot entries start at 24, 32
  // bytes apart, each with its slot number at +8, a read-only bit at +9 and the revision at +16.
  const std::uint8_t* o = info.buffer.data();
  EXPECT_EQ(o[8] & 1, 1);  // SupportUpgrade
  EXPECT_EQ(o[9], 2);      // SlotCount
  EXPECT_EQ(o[24 + 8], 1);
  EXPECT_EQ(o[24 + 9] & 1, 0);
  EXPECT_EQ(std::string(o + 24 + 16, o + 24 + 24), "OLDREV01");
  EXPECT_EQ(o[24 + 32 + 8], 2);

  // 10000 bytes in 4096-byte pieces gives offsets 0, 4096 and 8192, the last piece 1808 bytes
  // long. The length is rounded up to whole dwords, which 1808 already is.
  const Bytes image = Pattern(10000, 7);
  for (std::size_t off = 0; off < image.size(); off += 4096) {
    const std::size_t len = std::min<std::size_t>(4096, image.size() - off);
    IoReply r = Io(h, sim::kIoctlStorageFirmwareDownload, FwDownload(image, off, (len + 3) / 4 * 4));
    ASSERT_TRUE(r.ok) << "offset " << off << " error " << r.error;
  }
  // The last piece is carried as NVMe download 0x11 with CDW10 = dwords - 1 = 451 and CDW11 =
  // offset in dwords = 2048.
  const sim::DecodedCommand& c = Last(d);
  EXPECT_EQ(c.kind, sim::CommandKind::kStorageFwDownload);
  EXPECT_EQ(c.firmware.offset, 8192u);
  EXPECT_EQ(c.firmware.length, 1808u);
  EXPECT_EQ(c.NvmeOpcode(), 0x11);
  EXPECT_EQ(c.Cdw(10), 1808u / 4 - 1);
  EXPECT_EQ(c.Cdw(11), 8192u / 4);
  // Activating slot 1 commits the downloaded image; the drive then runs it, and slot 1 reports the
  // new revision.
  IoReply act = Io(h, sim::kIoctlStorageFirmwareActivate, FwActivate(1));
  ASSERT_TRUE(act.ok) << act.error;
  EXPECT_EQ(d.RunningImage(), image);
  EXPECT_EQ(d.FirmwareRevision(), "NEWREV02");
  EXPECT_EQ(d.Slot(1).revision, "NEWREV02");
}

TEST_F(NvmeTest, StorageFirmwareRequestChecks) {
  sim::DriveConfig cfg = NvmeConfig({Transport::kStorage});
  cfg.nvme.slot1ReadOnly = true;
  sim::Drive& d = sim_.AddDrive(cfg);
  platform::Handle h = OpenDrive(1);
  const Bytes image = Pattern(4096, 1);
  // Each row breaks one field of a valid request: download Version at 0, a 64-bit BufferSize at 24
  // set beyond the request's size, a 1001-byte length, the get-info Version, slot 0, or the
  // read-only slot 1.
  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes request;
    std::uint32_t error;
  } cases[] = {
      {"download Version not 40", sim::kIoctlStorageFirmwareDownload,
       [&] {
         Bytes b = FwDownload(image, 0, 4096);
         W32(&b[0], 32);
         return b;
       }(),
       platform::kErrorInvalidParameter},
      {"download BufferSize beyond Size", sim::kIoctlStorageFirmwareDownload,
       [&] {
         Bytes b = FwDownload(image, 0, 4096);
         W64(&b[24], 8192);
         return b;
       }(),
       platform::kErrorInvalidParameter},
      {"download length not a multiple of 4", sim::kIoctlStorageFirmwareDownload, FwDownload(image, 0, 1001),
       platform::kErrorInvalidParameter},
      {"get-info Version not 16", sim::kIoctlStorageFirmwareGetInfo,
       [] {
         Bytes b = FwGetInfoQuery();
         W32(&b[0], 24);
         return b;
       }(),
       platform::kErrorInvalidParameter},
      {"activate slot 0", sim::kIoctlStorageFirmwareActivate, FwActivate(0),
       platform::kErrorInvalidParameter},
      {"activate read-only slot 1", sim::kIoctlStorageFirmwareActivate, FwActivate(1),
       platform::kErrorIoDevice},
  };
  // The image is downloaded once before the rows, so the activation rows fail for their slot alone
  // and not for a missing image.
  ASSERT_TRUE(Io(h, sim::kIoctlStorageFirmwareDownload, FwDownload(image, 0, 4096)).ok);
  for (auto& c : cases) {
    IoReply r = Io(h, c.code, c.request);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // No failing row activated anything, so the count stays 0.
  EXPECT_EQ(d.ActivationCount(), 0);
  // slot 2 is writable
  ASSERT_TRUE(Io(h, sim::kIoctlStorageFirmwareActivate, FwActivate(2)).ok);
  EXPECT_EQ(d.ActiveSlot(), 2);
  EXPECT_EQ(d.RunningImage(), image);
}

TEST_F(NvmeTest, ProtocolCommandValidatesItsEnvelope) {
  Add({Transport::kStorage});
  platform::Handle h = OpenDrive(1);
  // A vendor read with opcode 0xC2 that this controller does not answer; each row changes one
  // field of a fresh protocol command built from it.
  const Command vendorRead = NvmeCmd(0xC2, 0, 1024, 0, 0x123451, 8);
  // Offsets in the request: Version 0, Length 4, ProtocolType 8, CommandLength 24, data-to-device
  // length 32, data-from-device length 36, data-to-device offset 48, data-from-device offset 52
  // and CommandSpecific 56. The last row moves the 4096 bytes to the to-device side at 144, which
  // a read opcode forbids.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
  } cases[] = {
      {"Version 2", [](Bytes& b) { W32(&b[0], 2); }},
      {"Length 80", [](Bytes& b) { W32(&b[4], 80); }},
      {"ProtocolType ATA", [](Bytes& b) { W32(&b[8], 2); }},
      {"CommandLength 32", [](Bytes& b) { W32(&b[24], 32); }},
      {"data offset inside the command", [](Bytes& b) { W32(&b[52], 100); }},
      {"data beyond the buffer", [](Bytes& b) { W32(&b[36], 8192); }},
      {"both directions", [](Bytes& b) { W32(&b[32], 16); }},
      {"CommandSpecific 3", [](Bytes& b) { W32(&b[56], 3); }},
      {"write direction for a read opcode",
       [](Bytes& b) {
         W32(&b[32], 4096);
         W32(&b[36], 0);
         W32(&b[48], 144);
       }},
  };
  // Every malformed envelope fails the IOCTL itself with invalid-parameter, unlike the well-formed
  // unknown command that follows.
  for (auto& c : cases) {
    Bytes b = ProtocolCommand(vendorRead, 0, 4096);
    c.mutate(b);
    IoReply r = Io(h, sim::kIoctlStorageProtocolCommand, b);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, platform::kErrorInvalidParameter) << c.what;
  }
  // A well-formed vendor command no controller answers: ReturnStatus 2,
  // ErrorCode Invalid Command Opcode, the IOCTL itself succeeds.
  IoReply r = Io(h, sim::kIoctlStorageProtocolCommand, ProtocolCommand(vendorRead, 0, 4096));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(R32(&r.buffer[16]), 2u);
  EXPECT_EQ(R32(&r.buffer[20]), sim::kNvmeInvalidOpcode);
  // Standard admin commands are not carried by the protocol command.
  IoReply s = Io(h, sim::kIoctlStorageProtocolCommand, ProtocolCommand(NvmeCmd(0x06, 0, 1), 0, 4096));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, platform::kErrorNotSupported);
}

// --- "NvmeMini" ----------------------------------------------------------------

TEST_F(NvmeTest, MiniportIdentifyAndFirmwareUpdate) {
  sim::Drive& d = Add({Transport::kMiniport});
  platform::Handle port = OpenPort(3);
  // NvmeMini takes the command, a direction (2 here reads data back, 1 sends data), the data and
  // the return size. The reply has ReturnCode at 20, data at 152 and completion dword 3 at 116 +
  // 12, and returned counts the header plus the data.
  MiniRequest id = NvmeMini(NvmeCmd(0x06, 0, 1), 2, {}, 4096);
  IoReply r = SendMini(port, id);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(R32(&r.buffer[20]), 0u);  // ReturnCode
  EXPECT_EQ(std::string(&r.buffer[152 + 64], &r.buffer[152 + 72]), "OLDREV01");
  EXPECT_EQ(r.returned, 152u + 4096);
  EXPECT_EQ(R32(&r.buffer[116 + 12]) >> 17, 0u);  // completion status

  // 300000 bytes in 131072-byte pieces gives offsets 0, 131072 and 262144, the last piece 37856
  // bytes long. Each piece is sent with direction 1 and no return data.
  const Bytes image = Pattern(300000, 3);
  for (std::size_t off = 0; off < image.size(); off += 131072) {
    const std::size_t len = std::min<std::size_t>(131072, image.size() - off);
    Bytes chunk(image.begin() + off, image.begin() + off + len);
    MiniRequest dl = NvmeMini(
        NvmeCmd(0x11, 0, static_cast<std::uint32_t>(len / 4 - 1), static_cast<std::uint32_t>(off / 4)), 1,
        chunk, 0);
    IoReply w = SendMini(port, dl);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_EQ(R32(&w.buffer[20]), 0u);
  }
  // For the last piece CDW10 = 37856 / 4 - 1 = 9463 = 0x24F7, and CDW11 = 262144 / 4 = 65536 =
  // 0x10000.
  EXPECT_EQ(Last(d).Cdw(10), 0x24F7u);
  EXPECT_EQ(Last(d).Cdw(11), 0x10000u);
  // CDW10 25 packs slot 1 into bits 2:0 and action 3 into bits 5:3: 1 + 3 * 8.
  MiniRequest commit = NvmeMini(NvmeCmd(0x10, 0, 25), 0, {}, 0);  // slot 1, commit action 3
  ASSERT_TRUE(SendMini(port, commit).ok);
  EXPECT_EQ(d.RunningImage(), image);
}

TEST_F(NvmeTest, MiniportRefusals) {
  Add({Transport::kMiniport});
  platform::Handle port = OpenPort(3);
  // The rows fall into two groups. A malformed SRB header fails the IOCTL with a Windows error. A
  // bad field of the NVMe request still completes the IOCTL and reports through ReturnCode at 20.
  // Offsets: HeaderLength 0, signature 4, control code 16, Length 24, direction 132, metadata
  // length 144, return buffer length 148.
  struct Case {
    const char* what;
    std::function<void(MiniRequest&)> mutate;
    bool ioctlOk;
    std::uint32_t value;  // ReturnCode when ioctlOk, else the Windows error
  } cases[] = {
      {"HeaderLength 24", [](MiniRequest& m) { W32(&m.in[0], 24); }, false, sim::kErrorRevisionMismatch},
      {"signature of another driver", [](MiniRequest& m) { std::memcpy(&m.in[4], "IntelNvm", 8); }, false,
       platform::kErrorInvalidFunction},
      {"Length beyond both buffers", [](MiniRequest& m) { W32(&m.in[24], 100000); }, false,
       platform::kErrorInvalidParameter},
      {"control code", [](MiniRequest& m) { W32(&m.in[16], 0xE0002004); }, true, sim::kMiniInvalidIoctlCode},
      {"direction 3", [](MiniRequest& m) { W32(&m.in[132], 3); }, true, sim::kMiniInvalidDirection},
      {"write direction for a read opcode", [](MiniRequest& m) { W32(&m.in[132], 1); }, true,
       sim::kMiniInvalidDirection},
      {"return buffer too short", [](MiniRequest& m) { W32(&m.in[148], 1000); }, true,
       sim::kMiniInsufficientOutBuffer},
      {"metadata", [](MiniRequest& m) { W32(&m.in[144], 8); }, true, sim::kMiniInvalidMetaBufferLength},
  };
  for (auto& c : cases) {
    MiniRequest m = NvmeMini(NvmeCmd(0x06, 0, 1), 2, {}, 4096);
    c.mutate(m);
    IoReply r = SendMini(port, m);
    EXPECT_EQ(r.ok, c.ioctlOk) << c.what;
    if (c.ioctlOk)
      EXPECT_EQ(R32(&r.buffer[20]), c.value) << c.what;
    else
      EXPECT_EQ(r.error, c.value) << c.what;
  }
}

// --- Intel RST ---------------------------------------------------------------

TEST_F(NvmeTest, RstPassThroughAndFirmwareRequests) {
  sim::Drive& d = Add({Transport::kIrst});
  platform::Handle port = OpenPort(3);
  // The RST request goes to path 2 through the SCSI miniport IOCTL. Its reply carries data from
  // 164 and completion dword 3 at 96 + 12.
  IoReply id = Io(port, sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x06, 0, 1), 2, 4096));
  ASSERT_TRUE(id.ok);
  EXPECT_EQ(std::string(&id.buffer[164 + 64], &id.buffer[164 + 72]), "OLDREV01");
  EXPECT_EQ(R32(&id.buffer[96 + 12]) >> 17, 0u);

  // Function 1 on path 2 returns firmware info at 56. RST slot entries start at +24 and lie 24
  // bytes apart, so slot 2's number is at +48.
  IoReply info = Io(port, sim::kIoctlScsiMiniport, IntelFw(1, 2, 4096));
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(R32(&info.buffer[20]), 0u);
  const std::uint8_t* fi = &info.buffer[56];
  EXPECT_EQ(fi[8], 1);   // UpgradeSupport
  EXPECT_EQ(fi[9], 2);   // SlotCount
  EXPECT_EQ(fi[24], 1);  // slot 1 number
  EXPECT_EQ(fi[25], 0);  // not read-only
  EXPECT_EQ(fi[48], 2);

  // 20000 bytes in 16384-byte pieces makes two requests, the second 3616 bytes. The drive records
  // the full image size of 20000.
  const Bytes image = Pattern(20000, 11);
  for (std::size_t off = 0; off < image.size(); off += 16384) {
    const std::size_t len = std::min<std::size_t>(16384, image.size() - off);
    IoReply w = Io(port, sim::kIoctlScsiMiniport, IntelFwDownload(2, image, off, (len + 3) / 4 * 4));
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(R32(&w.buffer[20]), 0u) << Last(d).note;
  }
  EXPECT_EQ(Last(d).kind, sim::CommandKind::kRstFwDownload);
  EXPECT_EQ(Last(d).firmware.imageSize, 20000u);
  IoReply act = Io(port, sim::kIoctlScsiMiniport, IntelFwActivate(2, 1));
  ASSERT_TRUE(act.ok);
  EXPECT_EQ(R32(&act.buffer[20]), 0u);
  EXPECT_EQ(d.RunningImage(), image);
}

TEST_F(NvmeTest, RstActivationReturnCodes) {
  sim::DriveConfig c = NvmeConfig({Transport::kIrst});
  // The drive lacks activation on the fly and has both slots empty, so the outcome depends only on
  // whether an image was downloaded and whether the slot exists.
  c.nvme.activationWithoutReset = false;
  c.nvme.slotRevisions = {"", ""};
  sim::Drive& d = sim_.AddDrive(c);
  platform::Handle port = OpenPort(3);
  // slot 2 is empty and nothing was downloaded: invalid image
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFwActivate(2, 2)).buffer[20]),
            sim::kFwStatusInvalidImage);
  // Slot 5 lies beyond the drive's two slots.
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFwActivate(2, 5)).buffer[20]),
            sim::kFwStatusInvalidSlot);
  const Bytes image = Pattern(4096, 2);
  ASSERT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFwDownload(2, image, 0, 4096)).buffer[20]), 0u);
  // without activation on the fly the drive asks for a power cycle
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFwActivate(2, 2)).buffer[20]),
            sim::kFwStatusPowerCycleRequired);
  EXPECT_NE(d.RunningImage(), image);
  EXPECT_EQ(d.PendingSlot(), 2);
  // PowerCycle applies the pending slot: the downloaded image runs and slot 2 becomes active.
  d.PowerCycle();
  EXPECT_EQ(d.RunningImage(), image);
  EXPECT_EQ(d.ActiveSlot(), 2);
}

TEST_F(NvmeTest, RstRequestChecks) {
  Add({Transport::kIrst});
  platform::Handle port = OpenPort(3);
  // Path 7 has no device behind port 3, so the IOCTL itself fails; the remaining bad requests go
  // through and report in ReturnCode.
  IoReply wrongPath = Io(port, sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x06, 0, 1), 7, 4096));
  EXPECT_FALSE(wrongPath.ok);
  EXPECT_EQ(wrongPath.error, sim::kErrorDevNotExist);
  Bytes badCode = IntelNvm(NvmeCmd(0x06, 0, 1), 2, 4096);
  W32(&badCode[16], 0xF0002800);
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, badCode).buffer[20]), sim::kRstNvmIllegalRequest);
  Bytes badSize = IntelFw(1, 2, 4096);
  // The dword at 36 set to 24 is refused as an invalid parameter. A 40-byte output is too small,
  // and function 9 is an illegal request.
  W32(&badSize[36], 24);
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, badSize).buffer[20]), sim::kFwStatusInvalidParameter);
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFw(1, 2, 40)).buffer[20]),
            sim::kFwStatusOutputBufferTooSmall);
  EXPECT_EQ(R32(&Io(port, sim::kIoctlScsiMiniport, IntelFw(9, 2, 16)).buffer[20]),
            sim::kFwStatusIllegalRequest);
  // the RST port does not speak "NvmeMini"
  MiniRequest m = NvmeMini(NvmeCmd(0x06, 0, 1), 2, {}, 4096);
  EXPECT_EQ(SendMini(port, m).error, platform::kErrorInvalidFunction);
}

// --- USB bridge --------------------------------------------------------------------

class BridgeTest : public NvmeTest {
 protected:
  // Each bridge test starts with drive 1 reachable only through the bridge and with its handle
  // already open.
  void SetUp() override {
    NvmeTest::SetUp();
    drive_ = &Add({Transport::kBridge});
    h_ = OpenDrive(1);
  }
  // Sends the NVMe command as a 512-byte block under a phase-0 CDB, with data going out to the
  // drive.
  ScsiReply Command(const Command& cmd) {
    Bytes block = BridgeBlock(cmd);
    return Scsi(h_, BridgeCdb(0, 512), 0, block.data(), 512);
  }
  // Reads the 512-byte phase-0xF completion block; when reply is non-null it also receives the
  // SCSI result.
  Bytes Completion(ScsiReply* reply = nullptr) {
    Bytes block(512, 0);
    ScsiReply r = Scsi(h_, BridgeCdb(0xF, 512), 1, block.data(), 512);
    if (reply) *reply = r;
    return block;
  }
  sim::Drive* drive_ = nullptr;
  platform::Handle h_ = platform::kInvalidHandle;
};

// Identify runs as three separate calls on one handle: the command, a 4096-byte data-in phase 2
// and the completion. The drive keeps the command between calls.
TEST_F(BridgeTest, IdentifyThroughTheThreePhases) {
  ASSERT_EQ(Command(NvmeCmd(0x06, 0, 1)).status, 0);
  Bytes data(4096, 0);
  ScsiReply r = Scsi(h_, BridgeCdb(2, 4096), 1, data.data(), 4096);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(std::string(data.begin() + 64, data.begin() + 72), "OLDREV01");
  Bytes done = Completion();
  // The completion block starts with the "NVME" signature. A dword at 20 below 0x20000 means no
  // status bits from bit 17 up are set.
  EXPECT_EQ(std::string(done.begin(), done.begin() + 4), "NVME");
  EXPECT_LT(R32(&done[20]), 0x20000u);
  EXPECT_EQ(Last(*drive_).transport, Transport::kBridge);
  EXPECT_EQ(Last(*drive_).bridgePhase, 0xF);
}

TEST_F(BridgeTest, FirmwareDownloadAndCommit) {
  // 40000 bytes in 16384-byte pieces takes three rounds of command, data-out phase 3 with the
  // piece, and completion; the last piece is 7232 bytes.
  const Bytes image = Pattern(40000, 8);
  for (std::size_t off = 0; off < image.size(); off += 16384) {
    const std::size_t len = std::min<std::size_t>(16384, image.size() - off);
    ASSERT_EQ(Command(NvmeCmd(0x11, 0, static_cast<std::uint32_t>(len / 4 - 1),
                              static_cast<std::uint32_t>(off / 4)))
                  .status,
              0);
    Bytes chunk(image.begin() + off, image.begin() + off + len);
    ASSERT_EQ(Scsi(h_, BridgeCdb(3, static_cast<std::uint32_t>(len)), 0, chunk.data(),
                   static_cast<std::uint32_t>(len))
                  .status,
              0);
    ASSERT_LT(R32(&Completion()[20]), 0x20000u);
  }
  // The commit (slot 1, action 3) is followed by a phase-1 CDB with no data before its completion
  // is read.
  ASSERT_EQ(Command(NvmeCmd(0x10, 0, 25)).status, 0);
  ASSERT_EQ(Scsi(h_, BridgeCdb(1, 0), 1, nullptr, 0).status, 0);
  EXPECT_LT(R32(&Completion()[20]), 0x20000u);
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(BridgeTest, ProtocolErrors) {
  // completion without a command: command sequence error
  ScsiReply seq;
  Completion(&seq);
  EXPECT_EQ(seq.key, 0x05);
  EXPECT_EQ(seq.asc, 0x2C);
  // a command block without its signature
  Bytes block = BridgeBlock(NvmeCmd(0x06, 0, 1));
  block[0] = 'X';
  ScsiReply sig = Scsi(h_, BridgeCdb(0, 512), 0, block.data(), 512);
  EXPECT_EQ(sig.key, 0x05);
  EXPECT_EQ(sig.asc, 0x26);
  // length in the CDB disagrees with the buffer
  Bytes small(256);
  // A CDB length of 512 over a 256-byte buffer is refused with ASC 0x24.
  EXPECT_EQ(Scsi(h_, BridgeCdb(0, 512), 0, small.data(), 256).asc, 0x24);
  // data-out phase for a command that reads
  ASSERT_EQ(Command(NvmeCmd(0x06, 0, 1)).status, 0);
  Bytes data(4096);
  EXPECT_EQ(Scsi(h_, BridgeCdb(3, 4096), 0, data.data(), 4096).asc, 0x24);
  // NVMe errors come back in the completion dword 3
  ASSERT_EQ(Command(NvmeCmd(0x06, 0, 9)).status, 0);  // CNS 9: not answered
  ASSERT_EQ(Scsi(h_, BridgeCdb(2, 4096), 1, data.data(), 4096).status, 0);
  EXPECT_EQ(R32(&Completion()[20]) >> 17, sim::kNvmeInvalidField);
}

// --- firmware slots and commit actions ----------------------------------------------

TEST_F(NvmeTest, CommitActionsAndSlots) {
  // The drive has three slots, slot 1 read-only and no activation without reset. send returns 0 on
  // success and otherwise the logged NVMe status, since the miniport fails the IOCTL on an NVMe
  // error.
  sim::DriveConfig c = NvmeConfig({Transport::kMiniport});
  c.nvme.slotCount = 3;
  c.nvme.slot1ReadOnly = true;
  c.nvme.activationWithoutReset = false;
  sim::Drive& d = sim_.AddDrive(c);
  platform::Handle port = OpenPort(3);
  auto send = [&](const Command& cmd, const Bytes& data = {}) {
    MiniRequest m = NvmeMini(cmd, data.empty() ? 0 : 1, data, 0);
    IoReply r = SendMini(port, m);
    return r.ok ? 0 : Last(d).nvmeStatus;
  };
  const Bytes image = Pattern(8192, 4);
  Bytes first(image.begin(), image.begin() + 4096), second(image.begin() + 4096, image.end());
  // NUMD 1023 means 1024 dwords, 4096 bytes. Offset 0 covers bytes 0..4095. Offset 512 dwords
  // (2048 bytes) overlaps that range, and offset 2048 dwords (8192 bytes) leaves a gap after 4096.
  // Offset 1024 dwords continues exactly.
  EXPECT_EQ(send(NvmeCmd(0x11, 0, 1023, 0), first), 0);
  EXPECT_EQ(send(NvmeCmd(0x11, 0, 1023, 512), first), sim::kNvmeOverlappingRange);
  EXPECT_EQ(send(NvmeCmd(0x11, 0, 1023, 2048), first), sim::kNvmeInvalidField);  // gap
  EXPECT_EQ(send(NvmeCmd(0x11, 0, 1023, 1024), second), 0);
  // CDW10 is slot | action << 3. Action 1 on slot 1 hits the read-only slot, slot 4 is past the
  // three slots, and slot 2 is accepted but only left pending.
  EXPECT_EQ(send(NvmeCmd(0x10, 0, 1 | (1 << 3))), sim::kNvmeInvalidFirmwareSlot);  // slot 1 read-only
  EXPECT_EQ(send(NvmeCmd(0x10, 0, 4 | (1 << 3))), sim::kNvmeInvalidFirmwareSlot);  // no slot 4
  EXPECT_EQ(send(NvmeCmd(0x10, 0, 2 | (1 << 3))), 0);                              // slot 2, at next reset
  EXPECT_EQ(d.PendingSlot(), 2);
  EXPECT_NE(d.RunningImage(), image);
  // Action 2 on empty slot 3 finds no image. Action 3 on slot 2 needs activation without reset,
  // which this drive lacks.
  EXPECT_EQ(send(NvmeCmd(0x10, 0, 3 | (2 << 3))), sim::kNvmeInvalidFirmwareImage);  // slot 3 empty
  EXPECT_EQ(send(NvmeCmd(0x10, 0, 2 | (3 << 3))), sim::kNvmeFwNeedsConventionalReset);
  // The power cycle applies pending slot 2 and clears the pending state.
  d.PowerCycle();
  EXPECT_EQ(d.RunningImage(), image);
  EXPECT_EQ(d.ActiveSlot(), 2);
  EXPECT_EQ(d.FirmwareRevision(), "NEWREV02");
  EXPECT_FALSE(d.PendingSlot());
}

TEST_F(NvmeTest, GetLogPageDwordCountAndNamespace) {
  sim::Drive& d = Add({Transport::kIrst});
  platform::Handle port = OpenPort(3);
  // 16 bytes of the firmware slot log: NUMD 3 in CDW10 bits 27:16
  IoReply r = Io(port, sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x02, 0xFFFFFFFF, 0x00030003), 2, 16));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(R32(&r.buffer[96 + 12]) >> 17, 0u);
  EXPECT_EQ(r.buffer[164 + 8], 'O');
  // a buffer shorter than the dword count asks for
  Io(port, sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x02, 0xFFFFFFFF, 0x00FF0003), 2, 16));
  EXPECT_EQ(Last(d).nvmeStatus, sim::kNvmeInvalidField);
  // a log nobody has
  Io(port, sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x02, 0xFFFFFFFF, 0x03FF00C1), 2, 4096));
  EXPECT_EQ(Last(d).nvmeStatus, sim::kNvmeInvalidLogPage);
}

}  // namespace
}  // namespace simtest
