// A simulated drive served as a SCSI disk, without the kernel: the disk's
// answers to what the kernel's disk driver and SG_IO callers send (INQUIRY
// and its VPD pages, capacity, mode pages, the RAM disk, ATA PASS-THROUGH
// with descriptor sense, the USB bridge's tunnel), and the target_core_user
// command ring over an in-memory mapping built byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/frontends/scsi_ring.h"
#include "sim/sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Transport;

// Assembles four bytes most significant first. p[0] is widened before the shift by 24 so the top
// bit never lands in a signed int; the other bytes promote to int and stay below 2^24.
std::uint32_t Be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
// The high word comes from the first four bytes and the low word from the next four, so a READ
// CAPACITY (16) field reads as one 64-bit value.
std::uint64_t Be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4);
}
// Reads four bytes least significant first, as the ring's mailbox and entries store them; p[3] is
// widened for the same reason as in Be32.
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Writes the low byte first. For example, 0x238 becomes 38 02 00 00.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The low word goes at p and the high word at p + 4, which matches how Le32 would read each half
// back.
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  PutLe32(p, static_cast<std::uint32_t>(v));
  PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// Copies n bytes starting at 'at' without a bounds check, so callers keep at + n within b.
std::string Text(const Bytes& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

// The served disk builds its INQUIRY strings from this configuration. The first test expects
// vendor "ATA", the model padded to 16, and the first four characters of the firmware revision.
sim::DriveConfig AtaDrive() {
  sim::DriveConfig c;
  c.model = "QRN4T256B";
  c.serial = "SRV0000000000042";
  c.firmwareRevision = "SRVREV01";
  c.bus = sim::Bus::kAta;
  c.number = 1;
  c.transports = {Transport::kSat, Transport::kAta};
  return c;
}

// This drive sits on the NVMe bus and is reachable only through the bridge transport, so its
// served disk omits the ATA Information page and carries the tunnel.
sim::DriveConfig BridgeDrive() {
  sim::DriveConfig c;
  c.model = "QRN4T256B";
  c.serial = "BRG0000000000007";
  c.bus = sim::Bus::kNvme;
  c.family = "TK1202";
  c.number = 2;
  c.transports = {Transport::kBridge};
  return c;
}

// Each drive gets one ServedScsiDisk, created on its first Run. Later commands therefore see the
// same state: written blocks, a pending tunnel command, and how often each fault has fired.
class ServedDiskTest : public ::testing::Test {
 protected:
  // The data buffer both carries data-out to the disk and receives data-in from it.
  struct Answer {
    sim::tcmu::ServedScsiDisk::Outcome outcome;
    Bytes data;
    std::uint8_t Status() const { return outcome.reply.status; }
    // Kcq reads key, ASC and ASCQ at bytes 1 to 3. That layout holds only for descriptor-format
    // sense.
    const std::uint8_t* Sense() const { return outcome.reply.sense.data(); }
    // Key / ASC / ASCQ of descriptor sense.
    std::string Kcq() const {
      // Sixteen characters are enough for the widest "F/FF/FF". Key 5 with ASC 24h and ASCQ 0
      // prints as "5/24/00".
      char t[16];
      std::snprintf(t, sizeof t, "%X/%02X/%02X", Sense()[1], Sense()[2], Sense()[3]);
      return t;
    }
  };
  // try_emplace builds the disk only once per drive address, with 1 << 20 bytes (1 MiB) of RAM.
  // Repeat calls reuse it.
  Answer Run(sim::Drive& drive, Bytes cdb, Bytes data) {
    auto [it, added] = disks_.try_emplace(&drive, sim_, drive, 1 << 20);
    Answer a;
    a.data = std::move(data);
    // The disk uses the size of a.data as the transfer buffer, so a buffer that is too short or
    // too long is itself part of what a test checks.
    a.outcome = it->second.Execute(cdb, a.data);
    return a;
  }
  // The 0xCC fill lets a test tell untouched bytes apart from bytes the disk wrote as zero.
  Answer Run(sim::Drive& drive, Bytes cdb, std::size_t in) {
    return Run(drive, std::move(cdb), Bytes(in, 0xCC));
  }

  // Declared before disks_, so it is destroyed after the disks that were built from it.
  sim::Simulator sim_;
  std::map<sim::Drive*, sim::tcmu::ServedScsiDisk> disks_;
};

TEST_F(ServedDiskTest, InquiryAndVitalProductDataAsTheDiskDriverReadsThem) {
  sim::Drive& d = sim_.AddDrive(AtaDrive());
  // The allocation length is 96, but the standard answer is 36 bytes, so transferred reports 36
  // rather than 96.
  Answer std = Run(d, {0x12, 0, 0, 0, 96, 0}, 96);
  ASSERT_EQ(std.Status(), 0);
  ASSERT_EQ(std.outcome.reply.transferred, 36u);
  EXPECT_GE(std.data[2], 5) << "version below SPC-3: the kernel would not read VPD pages";
  EXPECT_EQ(Text(std.data, 8, 8), "ATA     ");
  EXPECT_EQ(Text(std.data, 16, 16), "QRN4T256B       ");
  EXPECT_EQ(Text(std.data, 32, 4), "SRVR");

  // With EVPD set, page 00h lists the supported pages: byte 3 holds the count (4), followed by the
  // page codes.
  Answer list = Run(d, {0x12, 1, 0x00, 0, 255, 0}, 255);
  ASSERT_EQ(list.Status(), 0);
  EXPECT_EQ(Bytes(list.data.begin(), list.data.begin() + 8), (Bytes{0, 0, 0, 4, 0x00, 0x80, 0x83, 0x89}));

  Answer serial = Run(d, {0x12, 1, 0x80, 0, 255, 0}, 255);
  // Byte 3 is the page length, so Text reads exactly the serial and no padding.
  EXPECT_EQ(Text(serial.data, 4, serial.data[3]), "SRV0000000000042");

  Answer id = Run(d, {0x12, 1, 0x83, 0, 255, 0}, 255);
  ASSERT_EQ(id.Status(), 0);
  EXPECT_EQ(id.data[4] & 0x0F, 2) << "ASCII designator";
  EXPECT_EQ(id.data[5] & 0x0F, 1) << "T10 vendor ID based";
  // The designator is vendor (8 bytes), model padded to 40 (9 characters plus 31 spaces) and
  // serial padded to 20, which makes 68 bytes from byte 8.
  EXPECT_EQ(Text(id.data, 8, 8 + 40 + 20),
            "ATA     " + std::string("QRN4T256B") + std::string(31, ' ') + "SRV0000000000042    ");

  // ATA Information: short read first (as the kernel does), then the whole page.
  Answer shortRead = Run(d, {0x12, 1, 0x89, 0, 64, 0}, 64);
  ASSERT_EQ(shortRead.Status(), 0);
  // The page length field is 0x238 = 568. Adding the 4-byte header gives 572 = 0x23C, which the
  // next read puts in allocation-length bytes 3 and 4.
  EXPECT_EQ((shortRead.data[2] << 8) | shortRead.data[3], 0x238);
  Answer ai = Run(d, {0x12, 1, 0x89, 0x02, 0x3C, 0}, 0x23C);
  ASSERT_EQ(ai.Status(), 0);
  ASSERT_EQ(ai.outcome.reply.transferred, 572u);
  // The IDENTIFY data starts at byte 60 and runs to 60 + 512 = 572, the page's full length.
  EXPECT_EQ(ai.data[36], 0x34) << "signature: a register device-to-host FIS";
  EXPECT_EQ(ai.data[56], 0xEC);
  const auto identify = d.AtaIdentifyData();
  EXPECT_TRUE(std::equal(identify.begin(), identify.end(), ai.data.begin() + 60));

  // A page missing from page 00h's list is refused with CHECK CONDITION (status 2) rather than
  // answered empty.
  Answer unknown = Run(d, {0x12, 1, 0xB0, 0, 255, 0}, 255);
  EXPECT_EQ(unknown.Status(), 2);
  EXPECT_EQ(unknown.Kcq(), "5/24/00");
}

TEST_F(ServedDiskTest, BridgeDiskHasNoAtaInformationPage) {
  sim::Drive& d = sim_.AddDrive(BridgeDrive());
  Answer list = Run(d, {0x12, 1, 0x00, 0, 255, 0}, 255);
  // The bridge disk lists only three pages, so a request for 89h gets the same refusal as any
  // unknown page.
  EXPECT_EQ(Bytes(list.data.begin(), list.data.begin() + 7), (Bytes{0, 0, 0, 3, 0x00, 0x80, 0x83}));
  EXPECT_EQ(Run(d, {0x12, 1, 0x89, 0, 255, 0}, 255).Kcq(), "5/24/00");
  Answer std = Run(d, {0x12, 0, 0, 0, 36, 0}, 36);
  // For a bridge drive the vendor field starts with "NVMe" instead of "ATA".
  EXPECT_EQ(Text(std.data, 8, 4), "NVMe");
}

TEST_F(ServedDiskTest, CapacityModePagesAndHousekeeping) {
  sim::Drive& d = sim_.AddDrive(AtaDrive());
  Answer cap10 = Run(d, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_EQ(cap10.Status(), 0);
  // READ CAPACITY reports the last LBA, not the block count: 1 MiB / 512 = 2048 blocks, so the
  // last LBA is 2047.
  EXPECT_EQ(Be32(&cap10.data[0]), 2047u);  // 1 MiB of 512-byte blocks
  EXPECT_EQ(Be32(&cap10.data[4]), 512u);
  // Byte 13 is the allocation length of 32. The later call sets it to 12 with a 32-byte buffer and
  // gets 12.
  Answer cap16 = Run(d, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
  ASSERT_EQ(cap16.Status(), 0);
  EXPECT_EQ(cap16.outcome.reply.transferred, 32u);
  EXPECT_EQ(Be64(&cap16.data[0]), 2047u);
  EXPECT_EQ(Be32(&cap16.data[8]), 512u);
  // The allocation length cuts the answer.
  EXPECT_EQ(Run(d, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 32).outcome.reply.transferred,
            12u);

  // MODE SENSE (6), all pages with a block descriptor.
  Answer all = Run(d, {0x1A, 0, 0x3F, 0, 255, 0}, 255);
  ASSERT_EQ(all.Status(), 0);
  // The mode data length in byte 0 excludes itself, hence the +1.
  const std::size_t length = all.data[0] + 1u;
  EXPECT_EQ(length, all.outcome.reply.transferred);
  EXPECT_EQ(all.data[3], 8) << "block descriptor length";
  // Bytes 8 to 11 of the answer are block-descriptor bytes 4 to 7; the block length is their low
  // 24 bits.
  EXPECT_EQ(Be32(&all.data[8]) & 0xFFFFFF, 512u);
  // The first page starts at 12, after the 4-byte header and the 8-byte descriptor. Byte 14 is
  // that page's byte 2.
  EXPECT_EQ(all.data[12], 0x08);
  EXPECT_EQ(all.data[14] & 0x04, 0) << "write cache off";
  // The caching page fills bytes 12 to 31, so the next page begins at 32; byte 34 is its byte 2.
  EXPECT_EQ(all.data[32], 0x0A);
  EXPECT_EQ(all.data[34] & 0x04, 0x04) << "D_SENSE: descriptor sense, as answered";
  // MODE SENSE (10), caching page only, no block descriptor.
  Answer caching = Run(d, {0x5A, 0x08, 0x08, 0, 0, 0, 0, 0, 255, 0}, 255);
  ASSERT_EQ(caching.Status(), 0);
  EXPECT_EQ((caching.data[0] << 8 | caching.data[1]) + 2u, caching.outcome.reply.transferred);
  EXPECT_EQ(caching.data[8], 0x08);
  // The top bits of byte 2 select saved values, which the disk refuses with a different ASC than
  // an unknown page.
  EXPECT_EQ(Run(d, {0x1A, 0, 0xC8, 0, 255, 0}, 255).Kcq(), "5/39/00") << "saved values";
  EXPECT_EQ(Run(d, {0x1A, 0, 0x1C, 0, 255, 0}, 255).Kcq(), "5/24/00") << "page not kept";

  EXPECT_EQ(Run(d, {0x00, 0, 0, 0, 0, 0}, 0).Status(), 0);
  EXPECT_EQ(Run(d, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).Status(), 0);
  // REQUEST SENSE answers in fixed format (70h) with key 0 because no error is pending.
  Answer rs = Run(d, {0x03, 0, 0, 0, 18, 0}, 18);
  EXPECT_EQ(rs.data[0], 0x70);
  EXPECT_EQ(rs.data[2], 0x00) << "nothing pending";
  // REPORT SUPPORTED OPERATION CODES is refused; the kernel takes that.
  EXPECT_EQ(Run(d, {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, 512).Kcq(), "5/20/00");
  // None of these are the drive's commands.
  EXPECT_EQ(d.Commands().size(), 2u) << "TEST UNIT READY and the refused opcode";
}

TEST_F(ServedDiskTest, RamDiskReadsBackWhatWasWrittenAndRefusesOutsideIt) {
  sim::Drive& d = sim_.AddDrive(AtaDrive());
  Bytes block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  // LBA 0x07FE = 2046 and length 2 cover the last two blocks, 2046 and 2047; 1024 bytes is 2 ×
  // 512.
  EXPECT_EQ(Run(d, {0x2A, 0, 0, 0, 0x07, 0xFE, 0, 0, 2, 0}, block).Status(), 0);  // blocks 2046-2047
  // In this 16-byte read the LBA sits in bytes 2 to 9 (0x07FE in bytes 8 and 9) and the length (2)
  // in byte 13.
  Answer back = Run(d, {0x88, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xFE, 0, 0, 0, 2, 0, 0}, 1024);
  ASSERT_EQ(back.Status(), 0);
  EXPECT_EQ(back.data, block);
  // LBA 2047 plus 2 blocks ends at 2049, past the 2048 blocks, so the whole read is refused.
  EXPECT_EQ(Run(d, {0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, 1024).Kcq(), "5/21/00");
  // The LBA is the largest 64-bit value; adding 1 wraps to 0, which would pass a plain end check.
  EXPECT_EQ(Run(d, {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0}, 512).Kcq(),
            "5/21/00")
      << "an LBA whose sum with the length overflows";
  // Two blocks need 1024 bytes, but the buffer holds 512, so the CDB field is refused rather than
  // the LBA.
  EXPECT_EQ(Run(d, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 512).Kcq(), "5/24/00") << "buffer shorter than asked";
}

// ATA PASS-THROUGH (16): registers come back in the ATA Status Return
// descriptor, with CK_COND and on an error.
TEST_F(ServedDiskTest, AtaPassThroughAnswersWithTheStatusReturnDescriptor) {
  sim::Drive& d = sim_.AddDrive(AtaDrive());
  // IDENTIFY DEVICE, PIO data-in, one block, no CK_COND: the data.
  Answer id = Run(d, {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 512);
  ASSERT_EQ(id.Status(), 0);
  const auto identify = d.AtaIdentifyData();
  EXPECT_TRUE(std::equal(identify.begin(), identify.end(), id.data.begin()));
  EXPECT_TRUE(id.outcome.reply.dataIn);

  // CHECK POWER MODE, non-data, CK_COND: RECOVERED ERROR, ATA PASS-THROUGH
  // INFORMATION AVAILABLE, Count FFh and Status 50h in the descriptor.
  Answer power = Run(d, {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xE5, 0}, 0);
  ASSERT_EQ(power.Status(), 2);
  EXPECT_EQ(power.Kcq(), "1/00/1D");
  const std::uint8_t* s = power.Sense();
  // Descriptor sense: byte 7 is the additional length, 14, so 8 + 14 = 22 bytes in all. The
  // descriptor starts at byte 8 with code 09h and length 0Ch, so it covers bytes 8 to 21.
  EXPECT_EQ(s[0], 0x72);
  EXPECT_EQ(s[7], 14);
  EXPECT_EQ(s[8], 0x09);
  EXPECT_EQ(s[9], 0x0C);
  EXPECT_EQ(s[13], 0xFF) << "Count 7:0";
  EXPECT_EQ(s[20], 0xE0) << "Device";
  EXPECT_EQ(s[21], 0x50) << "Status";
  EXPECT_EQ(power.outcome.reply.senseLength, 22);

  // A 48-bit command the drive aborts: ABORTED COMMAND, EXTEND set, the
  // high-order registers as the command left them.
  Answer abort =
      Run(d, {0x85, 0x07, 0x20, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xE0, 0xF7, 0}, 0);
  ASSERT_EQ(abort.Status(), 2);
  EXPECT_EQ(abort.Kcq(), "B/00/00");
  s = abort.Sense();
  EXPECT_EQ(s[10] & 0x01, 0x01) << "EXTEND";
  EXPECT_EQ(s[11], 0x04) << "Error: ABRT";
  EXPECT_EQ(s[12], 0x12);
  EXPECT_EQ(s[13], 0x34);
  EXPECT_EQ(s[14], 0x56);
  EXPECT_EQ(s[15], 0x78);
  EXPECT_EQ(s[16], 0x9A);
  EXPECT_EQ(s[17], 0xBC);
  EXPECT_EQ(s[18], 0xDE);
  EXPECT_EQ(s[19], 0xF0);
  // 0x51 is the 0x50 status seen above with the ERR bit (0x01) set.
  EXPECT_EQ(s[21], 0x51) << "Status with ERR";

  // A transfer length that disagrees with the buffer: invalid field, descriptor format.
  Answer bad = Run(d, {0x85, 0x08, 0x0E, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 512);
  EXPECT_EQ(bad.Sense()[0], 0x72);
  EXPECT_EQ(bad.Kcq(), "5/24/00");

  // ATA PASS-THROUGH (12) reaches the same translation layer.
  Answer id12 = Run(d, {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0}, 512);
  ASSERT_EQ(id12.Status(), 0);
  EXPECT_TRUE(std::equal(identify.begin(), identify.end(), id12.data.begin()));
}

TEST_F(ServedDiskTest, ServedAtaDiskTranslatesWhateverTransportsTheDriveNames) {
  sim::DriveConfig c = AtaDrive();
  // The drive names only the ATA transport, yet the served disk still accepts the SAT CDB.
  c.transports = {Transport::kAta};
  sim::Drive& d = sim_.AddDrive(c);
  Answer id = Run(d, {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 512);
  ASSERT_EQ(id.Status(), 0);
  // The model begins at byte 54 (word 27) with each word's bytes swapped. "QR" is stored as
  // 'R','Q', so byte 54 holds 'R'.
  EXPECT_EQ(id.data[54], 'R') << "model in IDENTIFY words 27-46 (byte-swapped)";
}

TEST_F(ServedDiskTest, BridgeTunnelCarriesAnNvmeIdentify) {
  sim::Drive& d = sim_.AddDrive(BridgeDrive());
  // The command block carries "NVME" at the front, the opcode at byte 8 and CDW10 at byte 48.
  Bytes block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  block[8] = 0x06;       // Identify
  block[8 + 40] = 0x01;  // CDW10: CNS 1, controller
  // CDB bytes 4 and 5 give the transfer length: 0x0200 = 512 here, and 0x1000 = 4096 for the data
  // read. Both match the buffers.
  Answer command = Run(d, {0xA1, 0x80, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0}, block);
  ASSERT_EQ(command.Status(), 0);
  Answer data = Run(d, {0xA1, 0x82, 0, 0, 0x10, 0x00, 0, 0, 0, 0, 0, 0}, 4096);
  ASSERT_EQ(data.Status(), 0);
  // Identify Controller keeps the model number from byte 24.
  EXPECT_EQ(Text(data.data, 24, 9), "QRN4T256B");
  Answer done = Run(d, {0xA1, 0x8F, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0}, 512);
  ASSERT_EQ(done.Status(), 0);
  EXPECT_EQ(Text(done.data, 0, 4), "NVME");
  // Bits 17 and above of the dword at byte 20 must be zero for success.
  EXPECT_EQ(Le32(&done.data[20]) >> 17, 0u) << "status success";
  // A completion without a command: command sequence error.
  EXPECT_EQ(Run(d, {0xA1, 0x8F, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0}, 512).Kcq(), "5/2C/00");
}

TEST_F(ServedDiskTest, FaultsAsTheInProcessDiskAppliesThem) {
  sim::Drive& d = sim_.AddDrive(AtaDrive());
  std::string error;
  // Each fault names an ATA opcode and the occurrence it hits. The IDENTIFY fault at nth=3 fires
  // on the third IDENTIFY, counting the sensed one.
  ASSERT_TRUE(sim_.AddFault("ata=0xEC,nth=1,sense=3/11/0", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("ata=0xE5,nth=1,delay=1500", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("ata=0xE7,nth=1,win=31", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("ata=0xEC,nth=3,drop", &error)) << error;
  std::stringstream trace;
  // Tracing starts after the faults are added and before any command.
  sim_.TraceTo(&trace);
  const Bytes identify = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0};
  Answer sensed = Run(d, identify, 512);
  EXPECT_EQ(sensed.Kcq(), "3/11/00");
  // This CHECK POWER MODE succeeds but carries a hold time for whoever answers the kernel.
  Answer delayed = Run(d, {0x85, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xE5, 0}, 0);
  EXPECT_EQ(delayed.Status(), 0);
  EXPECT_EQ(delayed.outcome.holdMs, 1500u) << "the answer is held as long";
  Answer windows = Run(d, {0x85, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xE7, 0}, 0);
  EXPECT_EQ(windows.Kcq(), "4/44/00") << "an error no SCSI answer carries";
  // The second IDENTIFY passes; the next one is the third and is dropped.
  EXPECT_EQ(Run(d, identify, 512).Status(), 0);
  EXPECT_TRUE(Run(d, identify, 512).outcome.drop);
  EXPECT_TRUE(Run(d, {0x00, 0, 0, 0, 0, 0}, 0).outcome.drop) << "nothing is answered after a drop";
  // The trace has one line per command; the drive's log holds its own commands.
  std::size_t lines = 0;
  for (std::string line; std::getline(trace, line);)
    if (line.find("\"ev\":\"scsi\"") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 5u);
  ASSERT_EQ(d.Commands().size(), 5u);
  EXPECT_EQ(d.Commands()[0].senseKey, 3);
  EXPECT_TRUE(d.Commands()[0].faulted);
  EXPECT_EQ(d.Commands()[0].transport, Transport::kSat);
  sim_.TraceTo(nullptr);  // the stream ends with this test, the simulator later
}

TEST_F(ServedDiskTest, SatDownloadOnTheServedDiskRunsTheImage) {
  sim::DriveConfig c = AtaDrive();
  sim::Drive& d = sim_.AddDrive(c);
  Bytes image(4096);
  // The byte pattern is XOR-ed with the index so a misplaced block would show in the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  // DOWNLOAD MICROCODE mode 03h: 8 blocks at offset 0, then activation (mode 0Fh).
  Bytes cdb = {0x85, 0x0A, 0x06, 0, 0x03, 0, 8, 0, 0, 0, 0, 0, 0, 0xE0, 0x92, 0};
  ASSERT_EQ(Run(d, cdb, image).Status(), 0);
  ASSERT_EQ(Run(d, {0x85, 0x06, 0x00, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x92, 0}, 0).Status(), 0);
  // The running image equals what was sent only after activation.
  EXPECT_EQ(d.RunningImage(), image);
}

// ---------------------------------------------------------------------------
// The command ring
// ---------------------------------------------------------------------------

namespace off = sim::tcmu::off;

// A mapping as the kernel lays it out: mailbox, ring at 128, data after it.
struct FakeMapping {
  // The ring runs from 128 to 1152, and data follows from 1152 for 16384 bytes.
  static constexpr std::uint32_t kRingOff = 128, kRingSize = 1024, kDataOff = kRingOff + kRingSize;
  // The map is zero-filled, so head and tail start at 0. Only the mailbox fields the ring reads
  // are set.
  FakeMapping() : map(kDataOff + 16384, 0) {
    PutLe32(&map[off::kMbVersion], 2);
    map[off::kMbFlags] = sim::tcmu::kCapReadLen;
    PutLe32(&map[off::kMbCmdrOff], kRingOff);
    PutLe32(&map[off::kMbCmdrSize], kRingSize);
  }
  std::uint32_t Head() const { return Le32(&map[off::kMbCmdHead]); }
  std::uint32_t Tail() const { return Le32(&map[off::kMbCmdTail]); }
  // Appends an entry at the head; returns its offset in the mapping.
  std::size_t Push(std::uint32_t op, std::uint32_t length) {
    // The entry is written contiguously from the head, and the head advances modulo the ring size.
    // Length and op share one word, so the length must keep the op bits clear.
    const std::size_t at = kRingOff + Head();
    PutLe32(&map[at], length | op);
    PutLe32(&map[off::kMbCmdHead], (Head() + length) % kRingSize);
    return at;
  }
  // A command: the CDB (inside the entry, after the iovecs) and the iovecs
  // (offset in the mapping, length).
  std::size_t PushCommand(const Bytes& cdb,
                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& iovs) {
    // The size covers the fixed header, the iovecs and the CDB, rounded up to 8 (13 becomes 16).
    // It is never less than kReplyEnd, so the reply fields fit inside the entry they overwrite.
    const std::uint32_t length = std::max<std::uint32_t>(
        off::kReplyEnd,
        static_cast<std::uint32_t>((off::kIov + iovs.size() * off::kIovSize + cdb.size() + 7) / 8 * 8));
    const std::size_t at = Push(sim::tcmu::kOpCmd, length);
    PutLe32(&map[at + off::kIovCnt], static_cast<std::uint32_t>(iovs.size()));
    for (std::size_t i = 0; i < iovs.size(); ++i) {
      PutLe64(&map[at + off::kIov + i * off::kIovSize], iovs[i].first);
      PutLe64(&map[at + off::kIov + i * off::kIovSize + 8], iovs[i].second);
    }
    // The CDB goes right after the iovecs, and kCdbOff stores its absolute offset in the mapping,
    // not one relative to the entry.
    const std::size_t cdbAt = at + off::kIov + iovs.size() * off::kIovSize;
    std::copy(cdb.begin(), cdb.end(), map.begin() + cdbAt);
    PutLe64(&map[at + off::kCdbOff], cdbAt);
    return at;
  }
  Bytes map;
};

class RingTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRingSize = FakeMapping::kRingSize, kDataOff = FakeMapping::kDataOff;
  std::uint32_t Head() const { return m_.Head(); }
  std::uint32_t Tail() const { return m_.Tail(); }
  std::size_t Push(std::uint32_t op, std::uint32_t length) { return m_.Push(op, length); }
  std::size_t PushCommand(const Bytes& cdb,
                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& iovs) {
    return m_.PushCommand(cdb, iovs);
  }
  // Per the tests, the count includes pad and unknown entries, and stops short of a held command.
  std::size_t Process() { return ring_.Process(handler_); }

  FakeMapping m_;
  // m_ is declared first, so ring_ is built on m_'s bytes. Every write through map_ is seen by
  // ring_.
  Bytes& map_ = m_.map;
  sim::tcmu::CommandRing ring_{m_.map};
  std::vector<Bytes> cdbs_;
  std::vector<std::size_t> sizes_;
  std::function<std::optional<sim::tcmu::Reply>(std::span<const std::uint8_t>, std::span<std::uint8_t>)>
      answer_ = [](std::span<const std::uint8_t>, std::span<std::uint8_t> data) {
        sim::tcmu::Reply r;
        r.dataIn = true;
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        r.transferred = static_cast<std::uint32_t>(data.size() > 4 ? data.size() - 4 : data.size());
        return r;
      };
  // Records each CDB and buffer size before delegating to answer_, which a test may replace.
  sim::tcmu::Handler handler_ = [this](std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    cdbs_.emplace_back(cdb.begin(), cdb.end());
    sizes_.push_back(data.size());
    return answer_(cdb, data);
  };
};

TEST(RingLayout, MatchesTheKernelHeader) {
  std::string difference;
  EXPECT_TRUE(sim::tcmu::LayoutMatchesKernel(&difference)) << difference;
}

TEST_F(RingTest, CommandGathersItsBuffersAndTheReplyOverlapsTheRequest) {
  // The two iovecs hold 600 + 424 = 1024 bytes, gathered into one buffer for the handler.
  const std::size_t at =
      PushCommand({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, {{kDataOff, 600}, {kDataOff + 4096, 424}});
  EXPECT_EQ(Process(), 1u);
  EXPECT_EQ(Tail(), Head());
  ASSERT_EQ(cdbs_.size(), 1u);
  EXPECT_EQ(cdbs_[0], (Bytes{0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0})) << "a 10-byte CDB, read before the reply";
  EXPECT_EQ(sizes_[0], 1024u);
  // Data scattered over both iovecs, up to what was transferred (1020 bytes).
  EXPECT_EQ(map_[kDataOff], 1);
  EXPECT_EQ(map_[kDataOff + 599], static_cast<std::uint8_t>(600));
  EXPECT_EQ(map_[kDataOff + 4096], static_cast<std::uint8_t>(601));
  EXPECT_EQ(map_[kDataOff + 4096 + 419], static_cast<std::uint8_t>(1020));
  EXPECT_EQ(map_[kDataOff + 4096 + 420], 0) << "not transferred";
  EXPECT_EQ(map_[at + off::kStatus], 0);
  // The read length and its uflag carry the 4-byte residual back to the kernel.
  EXPECT_EQ(Le32(&map_[at + off::kReadLen]), 1020u);
  EXPECT_EQ(map_[at + off::kUflags] & sim::tcmu::kUflagReadLen, sim::tcmu::kUflagReadLen);
}

TEST_F(RingTest, PaddingWrapsTheRingAndOtherOperationsAreFlaggedUnknown) {
  // Head and tail at 768: op 2 fills 768 to 895 and the pad fills 896 to 1023, bringing the head
  // to 0. The command then starts at 0.
  PutLe32(&map_[off::kMbCmdHead], kRingSize - 256);
  PutLe32(&map_[off::kMbCmdTail], kRingSize - 256);
  const std::size_t tmr = Push(2, 128);
  Push(sim::tcmu::kOpPad, 128);
  EXPECT_EQ(Head(), 0u);
  PushCommand({0x00, 0, 0, 0, 0, 0}, {});
  EXPECT_EQ(Process(), 3u);
  EXPECT_EQ(ring_.Stats().pads, 1u);
  EXPECT_EQ(ring_.Stats().unknown, 1u);
  // An op that is neither a command nor a pad is consumed and marked with the unknown flag, not
  // passed to the handler.
  EXPECT_EQ(map_[tmr + off::kUflags] & sim::tcmu::kUflagUnknownOp, sim::tcmu::kUflagUnknownOp);
  ASSERT_EQ(cdbs_.size(), 1u);
  EXPECT_EQ(cdbs_[0].size(), 6u);
  EXPECT_EQ(Tail(), Head());
  EXPECT_FALSE(ring_.Broken());
}

TEST_F(RingTest, MalformedCommandsAreAnsweredWithAnErrorAndTheRingGoesOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> iovs;
    std::uint64_t cdbOffset;  // 0: where PushCommand put it
    std::uint32_t iovCount;   // 0: as many as given
  };
  const std::vector<Case> cases = {
      {"iovec past the mapping", {{kDataOff, 1u << 20}}, 0, 0},
      {"iovec base past the mapping", {{~0ull - 10, 20}}, 0, 0},
      {"CDB offset past the mapping", {}, 1u << 30, 0},
      {"16-byte CDB cut by the mapping's end", {}, kDataOff + 16384 - 4, 0},
      {"iovec count beyond the entry", {}, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t at = PushCommand({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, c.iovs);
    if (c.cdbOffset) {
      PutLe64(&map_[at + off::kCdbOff], c.cdbOffset);
      // The opcode is written at the moved offset only when it lies inside the map, so the ring
      // reads a 16-byte length there.
      if (c.cdbOffset < map_.size()) map_[c.cdbOffset] = 0x88;
    }
    if (c.iovCount) PutLe32(&map_[at + off::kIovCnt], c.iovCount);
    const std::size_t before = cdbs_.size();
    EXPECT_EQ(Process(), 1u);
    EXPECT_EQ(cdbs_.size(), before) << "the handler never sees it";
    // Status 2 with key 4 and ASC 44h is written into the entry itself, and the tail still moves
    // past it.
    EXPECT_EQ(map_[at + off::kStatus], 2);
    EXPECT_EQ(map_[at + off::kSense + 1], 0x04);
    EXPECT_EQ(map_[at + off::kSense + 2], 0x44);
    EXPECT_EQ(Tail(), Head());
  }
  EXPECT_EQ(ring_.Stats().malformed, cases.size());
  EXPECT_FALSE(ring_.Broken());
}

TEST(Ring, ImpossibleFramingBreaksTheRingWithoutTouchingIt) {
  constexpr std::uint32_t kRingOff = FakeMapping::kRingOff, kRingSize = FakeMapping::kRingSize;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const std::vector<Case> cases = {
      {"entry of length 0", [](Bytes& m) { PutLe32(&m[kRingOff], sim::tcmu::kOpCmd); }},
      {"entry longer than the ring", [](Bytes& m) { PutLe32(&m[kRingOff], 4096 | sim::tcmu::kOpCmd); }},
      {"command entry too short for a reply",
       [](Bytes& m) { PutLe32(&m[kRingOff], 64 | sim::tcmu::kOpCmd); }},
      {"ring outside the mapping", [](Bytes& m) { PutLe32(&m[off::kMbCmdrSize], 1u << 30); }},
      {"head outside the ring", [](Bytes& m) { PutLe32(&m[off::kMbCmdHead], kRingSize + 8); }},
      {"unaligned head", [](Bytes& m) { PutLe32(&m[off::kMbCmdHead], 12); }},
      // Padding that jumps over the head would go round the ring for ever.
      {"entry past the head", [](Bytes& m) { PutLe32(&m[kRingOff], 256 | sim::tcmu::kOpPad); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMapping fresh;
    fresh.PushCommand({0x00, 0, 0, 0, 0, 0}, {});
    c.spoil(fresh.map);
    sim::tcmu::CommandRing ring(fresh.map);
    bool called = false;
    const sim::tcmu::Handler handler = [&](std::span<const std::uint8_t>, std::span<std::uint8_t>) {
      called = true;
      return std::optional<sim::tcmu::Reply>(sim::tcmu::Reply{});
    };
    // The tail is read before processing to prove the ring left it unchanged.
    const std::uint32_t tail = fresh.Tail();
    EXPECT_EQ(ring.Process(handler), 0u);
    EXPECT_TRUE(ring.Broken());
    EXPECT_EQ(fresh.Tail(), tail);
    EXPECT_FALSE(called);
    EXPECT_EQ(ring.Process(handler), 0u) << "a broken ring stays broken";
  }
}

TEST_F(RingTest, HeldCommandStopsTheRingUntilItIsAnswered) {
  // The first call writes 0xAB and returns no reply, holding that command; the next call answers
  // at once.
  bool hold = true;
  answer_ = [&](std::span<const std::uint8_t>,
                std::span<std::uint8_t> data) -> std::optional<sim::tcmu::Reply> {
    if (hold) {
      hold = false;
      data[0] = 0xAB;
      return std::nullopt;
    }
    return sim::tcmu::Reply{};
  };
  const std::size_t first = PushCommand({0x12, 0, 0, 0, 36, 0}, {{kDataOff, 36}});
  PushCommand({0x00, 0, 0, 0, 0, 0}, {});
  // The held command is not counted, and the tail stays at 0 so the TEST UNIT READY behind it
  // waits.
  EXPECT_EQ(Process(), 0u);
  EXPECT_TRUE(ring_.Holding());
  EXPECT_EQ(Tail(), 0u);
  EXPECT_EQ(Process(), 0u) << "nothing passes the held command";
  sim::tcmu::Reply late;
  late.dataIn = true;
  late.transferred = 36;
  // Complete answers the held command and then processes on, so the count of 2 is that command
  // plus the TEST UNIT READY.
  EXPECT_EQ(ring_.Complete(late, handler_), 2u);
  EXPECT_EQ(map_[kDataOff], 0xAB) << "the data the handler gave when it held the command";
  EXPECT_EQ(Le32(&map_[first + off::kReadLen]), 36u);
  EXPECT_EQ(Tail(), Head());
}

// The whole path: ring entries to the served disk and back.
TEST_F(RingTest, ServedDiskBehindTheRing) {
  // This simulator is separate from the fixture's, with its disk built directly instead of through
  // Run.
  sim::Simulator s;
  sim::Drive& d = s.AddDrive(AtaDrive());
  sim::tcmu::ServedScsiDisk disk(s, d, 1 << 20);
  handler_ = [&](std::span<const std::uint8_t> cdb,
                 std::span<std::uint8_t> data) -> std::optional<sim::tcmu::Reply> {
    auto o = disk.Execute(cdb, data);
    // A dropped outcome returns no reply, which the ring treats like a held command.
    if (o.drop) return std::nullopt;
    return o.reply;
  };
  const std::size_t inquiry = PushCommand({0x12, 0, 0, 0, 96, 0}, {{kDataOff, 96}});
  const std::size_t unknown =
      PushCommand({0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, {{kDataOff + 512, 512}});
  EXPECT_EQ(Process(), 2u);
  EXPECT_EQ(map_[inquiry + off::kStatus], 0);
  // The buffer was 96 bytes, but INQUIRY answers 36, so the read length is 36.
  EXPECT_EQ(Le32(&map_[inquiry + off::kReadLen]), 36u) << "a short answer: the residual reaches the caller";
  EXPECT_EQ(Text(map_, kDataOff + 16, 9), "QRN4T256B");
  EXPECT_EQ(map_[unknown + off::kStatus], 2);
  // The refused opcode arrives in descriptor format with key 5 and ASC 20h, and no data
  // transferred.
  EXPECT_EQ(map_[unknown + off::kSense], 0x72);
  EXPECT_EQ(map_[unknown + off::kSense + 1], 0x05);
  EXPECT_EQ(map_[unknown + off::kSense + 2], 0x20);
  EXPECT_EQ(Le32(&map_[unknown + off::kReadLen]), 0u);
}

}  // namespace
