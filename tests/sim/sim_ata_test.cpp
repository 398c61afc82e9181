// The ATA drive model and its two envelopes: native ATA pass-through and
// SCSI ATA PASS-THROUGH through the SCSI pass-through request.
#include "tests/sim/sim_test_util.h"

namespace simtest {
namespace {

using sim::Transport;

// ATA string of IDENTIFY words [first, first + words).
std::string AtaString(const Bytes& id, int first, int words) {
  // IDENTIFY strings keep two characters per word with the first character in the high byte, so
  // each word is emitted high byte then low byte; words 23..26, for example, become the
  // 8-character firmware revision.
  std::string s;
  for (int w = first; w < first + words; ++w) {
    s += static_cast<char>(id[2 * w + 1]);
    s += static_cast<char>(id[2 * w]);
  }
  return s;
}

// Word w occupies bytes 2w and 2w+1 of the 512-byte IDENTIFY block.
std::uint16_t Word(const Bytes& id, int w) { return R16(&id[2 * w]); }

class AtaTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    sim::DriveConfig c = AtaConfig();
    // Word 235 caps the blocks one DOWNLOAD MICROCODE segment may carry; the refusal test sends 65
    // blocks to cross this cap of 64.
    c.ata.word235 = 64;
    drive_ = &sim_.AddDrive(c);
    h_ = OpenDrive(0);
  }
  // DOWNLOAD MICROCODE mode 03h through the native direct form.
  AtaReply Segment(const Bytes& image, std::uint32_t blockOffset, std::uint32_t blocks) {
    Bytes chunk(image.begin() + blockOffset * 512, image.begin() + (blockOffset + blocks) * 512);
    Taskfile t;
    t.features = 0x03;
    t.count = blocks & 0xFF;
    t.lbaLow = (blocks >> 8) & 0xFF;
    t.lbaMid = blockOffset & 0xFF;
    t.lbaHigh = (blockOffset >> 8) & 0xFF;
    t.command = 0x92;
    return AtaDirect(h_, 0x04, t, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
  }
  // Mode 0Fh asks the drive to run the staged image; it carries no data and no block count.
  AtaReply Activate() {
    Taskfile t;
    t.features = 0x0F;
    t.command = 0x92;
    return AtaDirect(h_, 0x02, t, nullptr, 0);  // data-in flag, no data: as a host may send it
  }

  sim::Drive* drive_ = nullptr;
  platform::Handle h_ = platform::kInvalidHandle;
};

TEST_F(AtaTest, IdentifyThroughAtaPassThroughDirect) {
  Bytes id(512, 0);
  Taskfile t;
  t.features = 0xD0;  // ignored by IDENTIFY
  t.count = 1;
  t.command = 0xEC;
  AtaReply r = AtaDirect(h_, 0x02, t, id.data(), 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out.command, 0x50);  // Status: DRDY, no ERR
  EXPECT_EQ(AtaString(id, 27, 20).substr(0, 16), "SIMSYS SSD 512GB");
  EXPECT_EQ(AtaString(id, 23, 4), "ATAREV01");
  EXPECT_EQ(AtaString(id, 10, 10).substr(0, 11), "SN-ATA-0001");
  // Word 83 bit 0 reports DOWNLOAD MICROCODE as supported and word 86 bit 0 as enabled; the
  // disabled-drive test expects the word 86 bit to be clear.
  EXPECT_EQ(Word(id, 83) & 1, 1);
  EXPECT_EQ(Word(id, 86) & 1, 1);
  // Bit 4 of words 119 and 120 reports mode 03h of DOWNLOAD MICROCODE as supported and enabled.
  EXPECT_EQ(Word(id, 119) & 0x10, 0x10);
  EXPECT_EQ(Word(id, 120) & 0x10, 0x10);
  EXPECT_EQ(Word(id, 235), 64);
  // Byte 510 holds the A5h signature, and byte 511 is chosen so that all 512 bytes add to zero
  // modulo 256.
  std::uint8_t sum = 0;
  for (std::uint8_t b : id) sum = static_cast<std::uint8_t>(sum + b);
  EXPECT_EQ(id[510], 0xA5);
  EXPECT_EQ(sum, 0);
  const sim::DecodedCommand& c = Last(*drive_);
  EXPECT_EQ(c.kind, sim::CommandKind::kAtaTaskfile);
  EXPECT_EQ(c.transport, Transport::kAta);
  EXPECT_EQ(c.ata.command, 0xEC);
  // The drive records the Features value it was sent, even though IDENTIFY does not use it.
  EXPECT_EQ(c.ata.features, 0xD0);
  EXPECT_EQ(c.ataFlags, 0x02);
  EXPECT_EQ(c.bytesRequested, 512u);
  EXPECT_TRUE(c.success);
}

TEST_F(AtaTest, DownloadSegmentsThenActivateRunsTheImage) {
  const Bytes image = Pattern(150 * 512, 1);
  // The 150-block image goes as 64 + 64 + 22 blocks, each segment starting where the last ended;
  // 64 is the word 235 limit set in SetUp.
  ASSERT_TRUE(Segment(image, 0, 64).ok);
  ASSERT_TRUE(Segment(image, 64, 64).ok);
  AtaReply last = Segment(image, 128, 22);
  ASSERT_TRUE(last.ok);
  // Bit 0 of the returned Status is ERR, so the last segment was accepted.
  EXPECT_EQ(last.out.command & 1, 0);
  EXPECT_EQ(drive_->StagedImage(), image);
  EXPECT_NE(drive_->RunningImage(), image);  // saved, not yet active
  AtaReply act = Activate();
  ASSERT_TRUE(act.ok);
  EXPECT_EQ(act.out.command, 0x50);
  EXPECT_EQ(drive_->RunningImage(), image);
  // The running revision changes only after activation, which also empties the staged image and
  // counts one activation.
  EXPECT_EQ(drive_->FirmwareRevision(), "ATAREV02");
  EXPECT_TRUE(drive_->StagedImage().empty());
  EXPECT_EQ(drive_->ActivationCount(), 1);
}

// A drive refuses (ABRT) what it cannot take; the IOCTL itself succeeds.
TEST_F(AtaTest, DownloadRefusals) {
  const Bytes image = Pattern(200 * 512, 2);
  // The cases share one drive and run in order, so staged state carries from one case to the next.
  struct Case {
    const char* what;
    std::function<AtaReply()> send;
  } cases[] = {
      {"more blocks than word 235", [&] { return Segment(image, 0, 65); }},
      {"segment not where the last ended",
       [&] {
         // This first segment is accepted and ends at block 8, so a segment at block 16 leaves a
         // gap.
         Segment(image, 0, 8);
         return Segment(image, 16, 8);
       }},
      {"transfer length disagrees with the block count",
       [&] {
         // Count says 4 blocks, 2048 bytes, but only 1024 bytes are sent.
         Bytes chunk(1024, 0);
         Taskfile t;
         t.features = 0x03;
         t.count = 4;
         t.command = 0x92;
         return AtaDirect(h_, 0x04, t, chunk.data(), 1024);
       }},
      {"activation with nothing downloaded",
       [&] {
         // The staged image is cleared because the earlier cases may have left accepted segments
         // behind.
         drive_->ClearStagedImage();
         return Activate();
       }},
      {"unknown mode",
       [&] {
         Taskfile t;
         t.features = 0x05;
         t.command = 0x92;
         // Flags 0 and no buffer: the refusal comes from the unknown mode, not from the envelope.
         return AtaDirect(h_, 0, t, nullptr, 0);
       }},
  };
  for (auto& c : cases) {
    AtaReply r = c.send();
    EXPECT_TRUE(r.ok) << c.what;
    // Status 51h is DRDY with ERR; the returned Error register sits in the Features slot of the
    // output taskfile.
    EXPECT_EQ(r.out.command, 0x51) << c.what;
    EXPECT_EQ(r.out.features, 0x04) << c.what;  // Error register: ABRT
    EXPECT_FALSE(Last(*drive_).success) << c.what;
  }
  // None of the refused requests ran an image.
  EXPECT_EQ(drive_->ActivationCount(), 0);
}

TEST_F(AtaTest, DownloadMicrocodeDisabledIsAborted) {
  // A separate drive at index 5 that speaks native ATA only.
  sim::DriveConfig c = AtaConfig({Transport::kAta}, 5);
  c.ata.downloadMicrocodeEnabled = false;
  sim_.AddDrive(c);
  platform::Handle h = OpenDrive(5);
  Bytes id(512);
  Taskfile t;
  t.command = 0xEC;
  ASSERT_TRUE(AtaDirect(h, 2, t, id.data(), 512).ok);
  EXPECT_EQ(Word(id, 86) & 1, 0);
  Bytes chunk(512);
  Taskfile d;
  d.features = 3;
  d.count = 1;
  d.command = 0x92;
  // With the feature off, the drive aborts even a well-formed one-block mode 03h segment.
  EXPECT_EQ(AtaDirect(h, 4, d, chunk.data(), 512).out.command, 0x51);
}

TEST_F(AtaTest, BufferedAtaPassThroughCarriesDataInTheBuffer) {
  // The buffered form keeps the data in the same buffer, right after the structure: Length at byte
  // 0, AtaFlags at 2, DataTransferLength at 8 and TimeOutValue at 12.
  Bytes b(kAptSize + 512, 0);
  W16(&b[0], kAptSize);
  W16(&b[2], 0x03);  // DRDY_REQUIRED | DATA_IN
  W32(&b[8], 512);
  W32(&b[12], 10);
  // The offset names the first byte after the structure, which is where the reply below looks for
  // the IDENTIFY data.
  W64(&b[kAptData], kAptSize);  // DataBufferOffset (ULONG_PTR)
  Taskfile t;
  t.count = 1;
  t.command = 0xEC;
  PutTaskfile(&b[kAptCur], t);
  AtaReply r = SendApt(h_, sim::kIoctlAtaPassThrough, b);
  ASSERT_TRUE(r.ok);
  // The returned buffer holds the structure followed by the 512 bytes the drive sent back.
  Bytes id(r.buffer.begin() + kAptSize, r.buffer.begin() + kAptSize + 512);
  EXPECT_EQ(AtaString(id, 23, 4), "ATAREV01");
}

TEST_F(AtaTest, FortyEightBitVendorCommandDecodesBothTaskfiles) {
  // FDh write, sub-code A5h in LBA 47:32, 8 sectors: no personality -> ABRT,
  // but the drive decoded every register.
  Bytes data(8 * 512, 0x5A);
  // The current taskfile holds the low register bytes; the previous taskfile holds the high
  // (48-bit) bytes.
  Taskfile cur;
  cur.features = 0xD0;
  cur.count = 8;
  cur.command = 0xFD;
  Taskfile prev{};
  // The previous LBA Mid register is where SubCode() reads the A5h back from.
  prev.lbaMid = 0xA5;
  prev.device = 0;
  // Flags 0Ch set the 48-bit bit (08h) along with the data-out bit (04h); 8 sectors give 4096
  // bytes.
  Bytes b = AptDirectBuffer(0x0C, cur, data.data(), 4096, &prev);
  AtaReply r = SendApt(h_, sim::kIoctlAtaPassThroughDirect, b);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out.command, 0x51);
  const sim::DecodedCommand& c = Last(*drive_);
  EXPECT_TRUE(c.ata.is48);
  EXPECT_EQ(c.ata.SubCode(), 0xA5);
  EXPECT_EQ(c.ata.count, 8);
  EXPECT_EQ(c.ataFlags, 0x0C);
  EXPECT_EQ(c.direction, sim::Direction::kToDevice);
  // The drive captured all 4096 bytes it was sent, even though it aborted the command.
  EXPECT_EQ(c.dataToDevice, data);
}

TEST_F(AtaTest, MalformedAtaEnvelopesFailTheIoctl) {
  Bytes id(512);
  Taskfile t;
  t.command = 0xEC;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    std::uint32_t error;
  } cases[] = {
      {"Length of the other pointer size", [](Bytes& b) { W16(&b[0], k64 ? 40 : 48); },
       sim::kErrorRevisionMismatch},
      {"both directions", [](Bytes& b) { W16(&b[2], 0x06); }, platform::kErrorInvalidParameter},
      {"data without direction", [](Bytes& b) { W16(&b[2], 0x00); }, platform::kErrorInvalidParameter},
      {"null data buffer", [](Bytes& b) { WPtr(&b[kAptData], nullptr); }, sim::kErrorNoAccess},
      {"transfer above the adapter limit", [](Bytes& b) { W32(&b[8], 0x40000); },
       platform::kErrorInvalidParameter},
  };
  for (auto& c : cases) {
    // Each case starts from a new, valid IDENTIFY envelope, so only the one mutated field is
    // wrong.
    Bytes b = AptDirectBuffer(0x02, t, id.data(), 512);
    c.mutate(b);
    AtaReply r = SendApt(h_, sim::kIoctlAtaPassThroughDirect, b);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // a request block shorter than the structure
  Bytes shortBlock = AptDirectBuffer(0x02, t, id.data(), 512);
  // Cutting 8 bytes leaves a block shorter than the structure, which is rejected before any field
  // is read.
  shortBlock.resize(kAptSize - 8);
  EXPECT_EQ(SendApt(h_, sim::kIoctlAtaPassThroughDirect, shortBlock).error, platform::kErrorInvalidParameter);
}

// --- SAT -------------------------------------------------------------------

Bytes Sat16(std::uint8_t protocol, std::uint8_t flags, std::uint16_t features, std::uint16_t count,
            std::uint64_t lba, std::uint8_t command) {
  // ATA PASS-THROUGH(16): byte 1 holds the protocol in bits 4:1 with the EXTEND bit set, and bytes
  // 3 and 5 hold the high bytes of Features and Count.
  Bytes cdb(16, 0);
  cdb[0] = 0x85;
  cdb[1] = static_cast<std::uint8_t>((protocol << 1) | 1);
  cdb[2] = flags;
  cdb[3] = features >> 8;
  cdb[4] = features & 0xFF;
  cdb[5] = count >> 8;
  cdb[6] = count & 0xFF;
  // LBA bytes alternate between the high and low halves: byte 7 holds bits 31:24, 8 holds 7:0, 9
  // holds 39:32, 10 holds 15:8, 11 holds 47:40 and 12 holds 23:16. For example, lba A1h<<32 lands
  // in byte 9.
  cdb[7] = (lba >> 24) & 0xFF;
  cdb[8] = lba & 0xFF;
  cdb[9] = (lba >> 32) & 0xFF;
  cdb[10] = (lba >> 8) & 0xFF;
  cdb[11] = (lba >> 40) & 0xFF;
  cdb[12] = (lba >> 16) & 0xFF;
  cdb[13] = 0xE0;
  cdb[14] = command;
  return cdb;
}

TEST_F(AtaTest, SatIdentifyAndRegisters) {
  Bytes id(512, 0);
  // Flags 0Eh set T_DIR (from the device) and BYT_BLOK (count in blocks) with T_LENGTH 2 (length
  // in the Count field); protocol 4 is PIO data-in. The decoded fields below confirm this.
  ScsiReply r = Scsi(h_, Sat16(4, 0x0E, 0xD0, 1, 0, 0xEC), 1, id.data(), 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AtaString(id, 23, 4), "ATAREV01");
  const sim::DecodedCommand& c = Last(*drive_);
  EXPECT_EQ(c.transport, Transport::kSat);
  EXPECT_TRUE(c.hasSat);
  EXPECT_EQ(c.sat.protocol, 4);
  EXPECT_TRUE(c.sat.tDir);
  EXPECT_TRUE(c.sat.bytBlok);
  EXPECT_EQ(c.sat.tLength, 2);
  EXPECT_EQ(c.cdb.size(), 16u);
}

TEST_F(AtaTest, SatDownloadAndActivationAsAHostSendsThem) {
  const Bytes image = Pattern(40 * 512, 5);
  for (std::uint32_t off = 0; off < 40; off += 20) {
    // 12-byte form: A1h 0Ah 06h 03h count-lo count-hi offset-lo offset-hi E0h 92h
    Bytes cdb = {0xA1, 0x0A, 0x06, 0x03, 20, 0, static_cast<std::uint8_t>(off), 0, 0xE0, 0x92, 0, 0};
    Bytes chunk(image.begin() + off * 512, image.begin() + (off + 20) * 512);
    ScsiReply r = Scsi(h_, cdb, 0, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 0) << "sense " << int(r.key) << "/" << int(r.asc);
  }
  // Activation: PIO data-in protocol but T_LENGTH 0 and no buffer.
  Bytes act = Sat16(4, 0x0C, 0x0F, 0, 0, 0x92);
  ScsiReply r = Scsi(h_, act, 1, nullptr, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(AtaTest, SatDownloadOfMoreThan255BlocksCountsLbaLow) {
  sim::DriveConfig c = AtaConfig({Transport::kSat}, 7);
  // Word 235 and the transfer limit are raised so that one 300-block, 153600-byte segment passes
  // both checks.
  c.ata.word235 = 0xFFFF;
  c.maxTransferBytes = 1 << 20;
  sim::Drive& d = sim_.AddDrive(c);
  platform::Handle h = OpenDrive(7);
  Bytes chunk = Pattern(300 * 512, 4);
  // 300 blocks: Count 7:0 = 2Ch, LBA 7:0 = 01h
  ScsiReply r = Scsi(h, Sat16(5, 0x06, 0x03, 0x2C, 0x01, 0x92), 0, chunk.data(), 300 * 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(d.StagedImage().size(), 300u * 512);
}

TEST_F(AtaTest, SatRejectsMalformedCdbsWithInvalidFieldInCdb) {
  Bytes id(512);
  struct Case {
    const char* what;
    Bytes cdb;
    std::uint8_t dataIn;
    std::uint32_t length;
  } cases[] = {
      {"T_LENGTH count 2 blocks, buffer 512", Sat16(4, 0x0E, 0, 2, 0, 0xEC), 1, 512},
      {"PIO data-out protocol with T_DIR in", Sat16(5, 0x0E, 0, 1, 0, 0xEC), 1, 512},
      {"non-data protocol with a transfer", Sat16(3, 0x0E, 0, 1, 0, 0xEC), 1, 512},
      {"T_LENGTH 0 but a buffer", Sat16(4, 0x08, 0, 1, 0, 0xEC), 1, 512},
      {"DataIn disagrees with T_DIR", Sat16(4, 0x0E, 0, 1, 0, 0xEC), 0, 512},
      {"hardware reset protocol", Sat16(0, 0x00, 0, 0, 0, 0xEC), 2, 0},
      {"T_LENGTH 3", Sat16(4, 0x0F, 0, 1, 0, 0xEC), 1, 512},
      {"12-byte CDB cut short", Bytes{0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0}, 1, 512},
  };
  for (auto& c : cases) {
    // A length of 0 passes a null buffer, as the hardware reset case needs.
    ScsiReply r = Scsi(h_, c.cdb, c.dataIn, c.length ? id.data() : nullptr, c.length);
    EXPECT_TRUE(r.ok) << c.what;
    // Status 2 is CHECK CONDITION; key 05h with ASC 24h is ILLEGAL REQUEST, INVALID FIELD IN CDB.
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.key, 0x05) << c.what;
    EXPECT_EQ(r.asc, 0x24) << c.what;
    EXPECT_EQ(r.ascq, 0x00) << c.what;
    EXPECT_FALSE(Last(*drive_).success) << c.what;
  }
}

TEST_F(AtaTest, SatAtaErrorComesBackAsAbortedCommandWithRegisters) {
  Bytes data(512);
  // FCh vendor read: no personality, the drive aborts
  ScsiReply r = Scsi(h_, Sat16(4, 0x0E, 0xD0, 1, 0xA1ull << 32, 0xFC), 1, data.data(), 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 2);
  // Key 0Bh is ABORTED COMMAND; the drive's Error and Status registers follow in the sense data.
  EXPECT_EQ(r.key, 0x0B);
  EXPECT_EQ(r.buffer[kSptdSenseAt + 3], 0x04);  // Error
  EXPECT_EQ(r.buffer[kSptdSenseAt + 4], 0x51);  // Status
  EXPECT_EQ(Last(*drive_).ata.SubCode(), 0xA1);
}

TEST_F(AtaTest, ScsiEnvelopeChecks) {
  Bytes id(512);
  const Bytes cdb = Sat16(4, 0x0E, 0, 1, 0, 0xEC);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    std::uint32_t error;
  } cases[] = {
      {"Length of the 32/64-bit other layout", [](Bytes& b) { W16(&b[0], k64 ? 44 : 56); },
       sim::kErrorRevisionMismatch},
      {"CdbLength 0", [](Bytes& b) { b[6] = 0; }, platform::kErrorInvalidParameter},
      {"CdbLength 17", [](Bytes& b) { b[6] = 17; }, platform::kErrorInvalidParameter},
      {"DataIn 3", [](Bytes& b) { b[8] = 3; }, platform::kErrorInvalidParameter},
      {"sense area beyond the output", [](Bytes& b) { W32(&b[kSptdSenseOffset], 90); },
       platform::kErrorInvalidParameter},
      {"TimeOutValue 0", [](Bytes& b) { W32(&b[16], 0); }, platform::kErrorInvalidParameter},
      {"null DataBuffer", [](Bytes& b) { WPtr(&b[kSptdData], nullptr); }, sim::kErrorNoAccess},
  };
  for (auto& c : cases) {
    // Each case mutates a new, valid pass-through buffer for the IDENTIFY CDB.
    Bytes b = SptdBuffer(cdb, 1, id.data(), 512);
    c.mutate(b);
    ScsiReply r = SendSptd(h_, b);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

TEST_F(AtaTest, UnknownOperationCodeIsInvalidCommandOperationCode) {
  Bytes data(512);
  ScsiReply r = Scsi(h_, Bytes{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, data.data(), 512);  // READ(10)
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.key, 0x05);
  // ASC 20h is INVALID COMMAND OPERATION CODE; this drive does not answer READ(10).
  EXPECT_EQ(r.asc, 0x20);
  // INQUIRY is answered
  Bytes inq(36);
  ScsiReply q = Scsi(h_, Bytes{0x12, 0, 0, 0, 36, 0}, 1, inq.data(), 36);
  EXPECT_EQ(q.status, 0);
  // Bytes 16..31 of the INQUIRY data carry the same model string as the IDENTIFY model words.
  EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 32), "SIMSYS SSD 512GB");
}

TEST_F(AtaTest, SatNotOfferedIsAnUnknownOperationCode) {
  // A native-only drive does not recognize the 85h opcode at all, rather than rejecting a field in
  // it.
  sim_.AddDrive(AtaConfig({Transport::kAta}, 6));
  platform::Handle h = OpenDrive(6);
  Bytes id(512);
  ScsiReply r = Scsi(h, Sat16(4, 0x0E, 0, 1, 0, 0xEC), 1, id.data(), 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.key, 0x05);
  EXPECT_EQ(r.asc, 0x20);
  // and native ATA pass-through on a SAT-only disk is not a function of the disk
  sim_.AddDrive(AtaConfig({Transport::kSat}, 8));
  Taskfile t;
  t.command = 0xEC;
  // The handle is opened inline; the IOCTL itself fails with an invalid-function error.
  AtaReply a = AtaDirect(OpenDrive(8), 2, t, id.data(), 512);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, platform::kErrorInvalidFunction);
}

}  // namespace
}  // namespace simtest
