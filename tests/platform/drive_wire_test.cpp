// The wire encodings the device layer builds with and the Linux back end
// reads with: each encoder against its decoder, and against the bytes the
// standards place.
#include "platform/drive_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/windows_layouts.h"

namespace {

bool SameRegisters(const ata::Registers& a, const ata::Registers& b) {
  // Compares the five fields that Regs sets.
  return a.features == b.features && a.count == b.count && a.lba == b.lba && a.device == b.device &&
         a.command == b.command;
}

ata::Registers Regs(std::uint16_t features, std::uint16_t count, std::uint64_t lba, std::uint8_t device,
                    std::uint8_t command) {
  ata::Registers r;
  r.features = features;
  r.count = count;
  r.lba = lba;
  r.device = device;
  r.command = command;
  return r;
}

// 48-bit register images: the vendor read, a DOWNLOAD MICROCODE segment and
// every byte set.
const ata::Registers kRegisterTable[] = {
    Regs(0xD0, 0x0002, 0x1234'00ABCDEFull, 0xE0, 0xFD),
    ata::DownloadMicrocodeRegisters(ata::kDownloadSegmented, 0x0140, 0x012345),
    Regs(0xA5B6, 0xC7D8, 0x1122'3344'5566ull, 0x4F, 0x92),
    Regs(0, 0, 0, 0, 0),
};

TEST(DriveWireAta, TaskFilesCarryEveryRegisterByte) {
  // Current and previous task files split each register into low-order and high-order bytes, and
  // FromTaskFiles puts them back together. Row 0's lba 0x123400ABCDEF keeps only 0xABCDEF without
  // the previous file.
  for (const ata::Registers& r : kRegisterTable) {
    const ata::TaskFile current = ata::CurrentTaskFile(r);
    const ata::TaskFile previous = ata::PreviousTaskFile(r);
    EXPECT_TRUE(SameRegisters(ata::FromTaskFiles(current, &previous), r));
    EXPECT_EQ(previous.device, 0);
    EXPECT_EQ(previous.command, 0);
    // Without a previous task file only the low-order bytes stay.
    const ata::Registers low = ata::FromTaskFiles(current, nullptr);
    EXPECT_EQ(low.features, r.features & 0xFF);
    EXPECT_EQ(low.count, r.count & 0xFF);
    EXPECT_EQ(low.lba, r.lba & 0xFFFFFF);
  }
}

TEST(DriveWireAta, DownloadMicrocodePlacesCountAndOffsetItsOwnWay) {
  // Count 0x0140 is split: 0x40 stays in count and 0x01 goes to LBA 7:0. Offset 0x012345 moves up
  // by 8 bits, giving lba 0x01234501.
  const ata::Registers r = ata::DownloadMicrocodeRegisters(ata::kDownloadSegmented, 0x0140, 0x012345);
  EXPECT_EQ(r.features, 0x03);
  EXPECT_EQ(r.count, 0x40);         // count 7:0
  EXPECT_EQ(r.lba, 0x01234501ull);  // count 15:8 in LBA 7:0, offset above
  EXPECT_EQ(r.device, ata::kDeviceLba);
  EXPECT_EQ(r.command, ata::kCmdDownloadMicrocode);
}

TEST(DriveWireSat, Cdb16RoundTripsWithExtend) {
  for (const ata::Registers& r : kRegisterTable) {
    // With EXTEND set, all six LBA bytes and the high bytes of features and count travel in the
    // CDB and decode back unchanged.
    const sat::Cdb16 cdb = sat::EncodeCdb16(sat::Byte1(sat::kProtocolPioOut, true), sat::kBlocksToDevice, r);
    EXPECT_EQ(cdb[0], sat::kOpcode16);
    EXPECT_EQ(sat::ProtocolOf(cdb[1]), sat::kProtocolPioOut);
    EXPECT_TRUE(SameRegisters(sat::DecodeCdb16(cdb), r));
    EXPECT_EQ(cdb[15], 0);  // CONTROL
  }
}

TEST(DriveWireSat, Cdb16HasTheStandardByteOrder) {
  // The vendor write FDh, sub-code 1234h, offset ABCDEFh, 2 sectors.
  const sat::Cdb16 cdb =
      sat::EncodeCdb16(sat::Byte1(sat::kProtocolPioOut, true), sat::kBlocksToDevice, kRegisterTable[0]);
  // Each register pair is stored high byte first: features 00 D0 and count 00 02. LBA is taken as
  // 31:24=00 with 7:0=EF, 39:32=34 with 15:8=CD, and 47:40=12 with 23:16=AB. These are followed by
  // device E0, command FD and control 00.
  const sat::Cdb16 expected = {0x85, 0x0B, 0x06, 0x00, 0xD0, 0x00, 0x02, 0x00,
                               0xEF, 0x34, 0xCD, 0x12, 0xAB, 0xE0, 0xFD, 0x00};
  EXPECT_EQ(cdb, expected);
  // Without EXTEND the high-order bytes are not registers.
  sat::Cdb16 short28 = cdb;
  short28[1] = sat::Byte1(sat::kProtocolPioOut, false);
  // With EXTEND cleared, the decoder ignores the high-order bytes, so the LBA comes back as its
  // low 24 bits.
  EXPECT_EQ(sat::DecodeCdb16(short28).lba, 0xABCDEFull);
}

TEST(DriveWireSat, Cdb12CarriesTheCurrentTaskFile) {
  for (const ata::Registers& r : kRegisterTable) {
    // The 12-byte CDB has room for the current task file only, so it is compared with
    // CurrentTaskFile, and the last two bytes must be zero.
    const sat::Cdb12 cdb = sat::EncodeCdb12(sat::Byte1(sat::kProtocolNonData, false), 0, r);
    EXPECT_EQ(cdb[0], sat::kOpcode12);
    const ata::TaskFile t = sat::Cdb12TaskFile(cdb.data());
    const ata::TaskFile expected = ata::CurrentTaskFile(r);
    // Compares the eight bytes that start at features, which the test takes to be the whole task
    // file.
    EXPECT_EQ(std::vector<std::uint8_t>(&t.features, &t.features + 8),
              std::vector<std::uint8_t>(&expected.features, &expected.features + 8));
    EXPECT_EQ(cdb[10], 0);
    EXPECT_EQ(cdb[11], 0);
  }
}

TEST(DriveWireNvme, CommandsRoundTripThroughTheSubmissionEntry) {
  // every fills each field the round trip checks, so no field can be lost in the 64-byte
  // submission entry.
  nvme::Command every;
  every.opcode = 0xC1;
  every.nsid = 0x01020304;
  every.cdw2 = 0x11121314;
  every.cdw3 = 0x21222324;
  every.cdw10to15 = {0xA0A1A2A3, 0xB0B1B2B3, 0xC0C1C2C3, 0xD0D1D2D3, 0xE0E1E2E3, 0xF0F1F2F3};
  const nvme::Command table[] = {
      nvme::Identify(nvme::kCnsController),
      nvme::GetLogPage(nvme::kLogFirmwareSlot, nvme::kFirmwareSlotLogSize),
      nvme::GetLogPage(0xC0, 0x40000 + 8, nvme::GetLogPageCdw11((0x40000 + 8) / 4), 0x200, 1),
      nvme::FirmwareCommit(nvme::FirmwareCommitCdw10(1, nvme::kCommitReplaceActivateNow)),
      nvme::FirmwareDownload(0x20000, 0x40000),
      every,
  };
  for (const nvme::Command& c : table) {
    const nvme::CommandBytes bytes = nvme::Encode(c);
    // Encode must leave the bytes kept for the driver zero, and DriverFieldsSet must agree.
    EXPECT_FALSE(nvme::DriverFieldsSet(bytes.data()));
    const nvme::Command back = nvme::Decode(bytes.data());
    EXPECT_EQ(back.opcode, c.opcode);
    EXPECT_EQ(back.nsid, c.nsid);
    EXPECT_EQ(back.cdw2, c.cdw2);
    EXPECT_EQ(back.cdw3, c.cdw3);
    EXPECT_EQ(back.cdw10to15, c.cdw10to15);
  }
  const nvme::CommandBytes bytes = nvme::Encode(every);
  EXPECT_EQ(bytes[0], 0xC1);
  EXPECT_EQ(byte_order::GetLe32(&bytes[nvme::kNsid]), 0x01020304u);
  EXPECT_EQ(byte_order::GetLe32(&bytes[nvme::kCdw15]), 0xF0F1F2F3u);
  for (std::size_t i = 16; i < nvme::kCdw10; ++i) EXPECT_EQ(bytes[i], 0) << i;  // the driver's pointers
}

TEST(DriveWireNvme, FirmwareDownloadCountsDwords) {
  // The count is in dwords, less one: 0x4000 / 4 - 1 = 0x0FFF. The offset is in dwords too:
  // 0x3'0000'0000 / 4 = 0xC000'0000, which still fits in 32 bits.
  const nvme::Command c = nvme::FirmwareDownload(0x4000, 0x3'0000'0000ull);
  EXPECT_EQ(c.cdw10to15[0], 0x0FFFu);
  EXPECT_EQ(c.cdw10to15[1], 0xC000'0000u);  // offsets past 4 GiB stay whole
  // 512 bytes is 128 dwords, so the zero-based count 0x7F sits in bits 16 and up, over log id
  // 0x02, giving 0x007F0002.
  const nvme::Command log = nvme::GetLogPage(0x02, 512);
  EXPECT_EQ(log.nsid, nvme::kAllNamespaces);
  EXPECT_EQ(log.cdw10to15[0], 0x007F0002u);
}

TEST(DriveWireFirmwareRequests, DownloadRoundTrips) {
  namespace hwfw = winio::hwfw;
  const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8};
  // Slot 2 and an offset above 4 GiB must both survive, and the eight image bytes must sit at
  // kDownloadImage.
  const std::vector<std::uint8_t> b = hwfw::EncodeDownload(2, 0x1'0000'0000ull, image.data(), 8);
  ASSERT_EQ(b.size(), 48u);  // the declared 40-byte structure holds the first 8 image bytes
  const hwfw::Request r = hwfw::DecodeDownload(b.data());
  EXPECT_EQ(r.version, hwfw::kDownloadVersion);
  EXPECT_EQ(r.size, 47u);
  EXPECT_EQ(r.flags, hwfw::kFlagController);
  EXPECT_EQ(r.slot, 2);
  EXPECT_EQ(r.offset, 0x1'0000'0000ull);
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + hwfw::kDownloadImage, b.begin() + hwfw::kDownloadImage + 8),
            image);
}

TEST(DriveWireFirmwareRequests, ActivateAndQueryRoundTrip) {
  namespace hwfw = winio::hwfw;
  // By default an activation asks only for the controller flag. kFlagSwitchToExisting must be
  // asked for, and combined with the controller flag it gives 0x80000001.
  const std::vector<std::uint8_t> activate = hwfw::EncodeActivate(3);
  ASSERT_EQ(activate.size(), hwfw::kActivateSize);
  const hwfw::Request a = hwfw::DecodeHeader(activate.data());
  EXPECT_EQ(a.version, hwfw::kActivateVersion);
  EXPECT_EQ(a.size, hwfw::kActivateSize);
  EXPECT_EQ(a.flags, hwfw::kFlagController);  // never SWITCH_TO_EXISTING unless asked
  EXPECT_EQ(a.slot, 3);
  const hwfw::Request s =
      hwfw::DecodeHeader(hwfw::EncodeActivate(1, hwfw::kFlagController | hwfw::kFlagSwitchToExisting).data());
  EXPECT_EQ(s.flags, 0x80000001u);

  // The query fills the whole info buffer, whose header carries the query version and size.
  const std::vector<std::uint8_t> query = hwfw::EncodeInfoQuery();
  ASSERT_EQ(query.size(), hwfw::kInfoBufferSize);
  const hwfw::Request q = hwfw::DecodeHeader(query.data());
  EXPECT_EQ(q.version, hwfw::kQueryVersion);
  EXPECT_EQ(q.size, hwfw::kQuerySize);
  EXPECT_EQ(q.flags, hwfw::kFlagController);
}

}  // namespace
