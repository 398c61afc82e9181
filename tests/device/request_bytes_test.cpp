// The request blocks as the driver of this process receives them, byte for
// byte, and the executors' handling of what comes back. Drive behaviour is
// covered against the simulator in transport_sim_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "device/nvme_paths.h"
#include "device/passthrough.h"
#include "platform/windows_layouts.h"
#include "tests/device/fake_backend.h"

namespace {

using devtest::FakePlatform;
using devtest::Le32;

// Pointer-sized fields shift the request layouts, so the expected offsets and sizes below differ
// between 64-bit and 32-bit builds.
constexpr bool k64 = sizeof(void*) == 8;

// Both handles are 7 so each recorded call can be matched to the handle the executor used. The
// tests vary only the interface kind.
DriveContext Context(std::uint8_t kind) {
  DriveContext ctx;
  ctx.deviceHandle = 7;
  ctx.ownerHandle = 7;
  ctx.interfaceKind = kind;
  return ctx;
}

// The SCSI block holds a raw pointer to the caller's buffer, so its size and offsets follow the
// pointer width. It is 80 bytes on 32-bit and 96 on 64-bit, and its sense offset points at 48 or
// 60, past the structure's own length of 44 or 56.
TEST(RequestBytes, ScsiPassThroughDirectLayoutOfThisProcess) {
  FakePlatform fake;
  DriveContext ctx = Context(IF_SAT);
  std::uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  std::uint8_t data[512] = {};
  ASSERT_TRUE(ScsiCommandIn(&ctx, cdb, 12, data, sizeof(data), 10));

  ASSERT_EQ(fake.backend.calls.size(), 1u);
  const auto& call = fake.backend.calls[0];
  EXPECT_EQ(call.code, 0x4D014u);
  EXPECT_EQ(call.handle, 7);
  const std::size_t dataBufferAt = k64 ? 24 : 20;
  const std::size_t senseOffsetAt = k64 ? 32 : 24;
  const std::size_t cdbAt = k64 ? 36 : 28;
  EXPECT_EQ(call.inSize, k64 ? 96u : 80u);
  // outSize equals inSize because the answer, including the status byte and the sense bytes, is
  // read back from the same block, as the SenseOutcome handler writes it.
  EXPECT_EQ(call.outSize, call.inSize);
  const auto& b = call.in;
  EXPECT_EQ(b[0] | (b[1] << 8), k64 ? 56 : 44);  // Length
  EXPECT_EQ(b[3], 0);                            // PathId
  EXPECT_EQ(b[4], 1);                            // TargetId
  EXPECT_EQ(b[5], 0);                            // Lun
  EXPECT_EQ(b[6], 12);                           // CdbLength
  EXPECT_EQ(b[7], 32);                           // SenseInfoLength
  EXPECT_EQ(b[8], 1);                            // DataIn
  // Bytes 12 to 15 hold the transfer length, 512, and bytes 16 to 19 hold ScsiCommandIn's final
  // argument, 10.
  EXPECT_EQ(Le32(b, 12), 512u);
  EXPECT_EQ(Le32(b, 16), 10u);
  std::uintptr_t pointer = 0;
  std::memcpy(&pointer, &b[dataBufferAt], sizeof(pointer));
  // The 512 data bytes cannot fit in an 80- or 96-byte block. Only their address is sent, and it
  // must equal data itself.
  EXPECT_EQ(pointer, reinterpret_cast<std::uintptr_t>(data));
  EXPECT_EQ(Le32(b, senseOffsetAt), k64 ? 60u : 48u);
  EXPECT_EQ(0, std::memcmp(&b[cdbAt], cdb, 12));
}

// Describes one case: whether the IOCTL succeeds, the sense key, ASC and ASCQ that the fake
// writes, the status byte, and whether ScsiCommandOut should report success.
struct SenseCase {
  const char* name;
  bool ioctlOk;
  std::uint8_t key, asc, ascq;
  bool done;
  std::uint8_t responseCode = 0x70;  // 72h: descriptor format
  std::uint8_t scsiStatus = 0;
};

class SenseOutcome : public ::testing::TestWithParam<SenseCase> {};

TEST_P(SenseOutcome, ReducesToDoneOrNot) {
  const SenseCase& c = GetParam();
  FakePlatform fake;
  // The handler reads the sense offset from the request itself. It puts key, ASC and ASCQ at bytes
  // 2, 12 and 13 for format 70h, or at bytes 1, 2 and 3 for 72h, and writes the status into byte 2
  // of the block.
  fake.backend.handler = [&](const devtest::RecordedIoctl& call, std::uint8_t* out, std::uint32_t) {
    const std::size_t sense = Le32(call.in, k64 ? 32 : 24);
    out[2] = c.scsiStatus;
    out[sense + 0] = c.responseCode;
    const bool descriptor = c.responseCode == 0x72;
    out[sense + (descriptor ? 1 : 2)] = c.key;
    out[sense + (descriptor ? 2 : 12)] = c.asc;
    out[sense + (descriptor ? 3 : 13)] = c.ascq;
    return c.ioctlOk;
  };
  DriveContext ctx = Context(IF_SAT);
  std::uint8_t cdb[16] = {0x85};
  EXPECT_EQ(ScsiCommandOut(&ctx, cdb, 16, nullptr, 0, 10), c.done);
}

// Only a successful IOCTL with zero status, key, ASC and ASCQ counts as done. A nonzero ASC or
// ASCQ fails even under key 0, as in key0_asc29, and a failed IOCTL fails however clean the sense
// is.
INSTANTIATE_TEST_SUITE_P(Table, SenseOutcome,
                         ::testing::Values(SenseCase{"clean", true, 0, 0, 0, true},
                                           SenseCase{"key0_asc29", true, 0, 0x29, 0, false},
                                           SenseCase{"key0_ascq_only", true, 0, 0, 0x01, false},
                                           SenseCase{"illegal_request", true, 5, 0x24, 0, false},
                                           SenseCase{"ioctl_failed_no_sense", false, 0, 0, 0, false},
                                           // SAT layers answer ATA pass-through in descriptor format.
                                           SenseCase{"descriptor_aborted", true, 0x0B, 0, 0, false, 0x72, 2},
                                           SenseCase{"descriptor_ata_info", true, 1, 0, 0x1D, false, 0x72, 2},
                                           SenseCase{"descriptor_clean", true, 0, 0, 0, true, 0x72, 0},
                                           // CHECK CONDITION or BUSY without usable sense.
                                           SenseCase{"check_condition_no_sense", true, 0, 0, 0, false, 0, 2},
                                           SenseCase{"busy", true, 0, 0, 0, false, 0x70, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// With verbose set, each failure prints one line. A sense failure shows the key, ASC and ASCQ as
// two-digit hex, while a failed IOCTL shows errno instead. The same failures print nothing once
// verbose is off.
TEST(RequestBytes, VerboseLinesNameTheSenseAndTheIoError) {
  FakePlatform fake;
  DriveContext ctx = Context(IF_SAT);
  ctx.verbose = true;
  std::uint8_t cdb[16] = {0x85};

  fake.backend.handler = [](const devtest::RecordedIoctl& call, std::uint8_t* out, std::uint32_t) {
    const std::size_t sense = Le32(call.in, k64 ? 32 : 24);
    out[sense + 2] = 0x06;
    out[sense + 12] = 0x29;
    out[sense + 13] = 0x00;
    return true;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ScsiCommandOut(&ctx, cdb, 16, nullptr, 0, 10));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SG_IO: I/O error, SenseKey=06, ASC=29, ASCQ=00\n");

  fake.backend.handler = [](const devtest::RecordedIoctl&, std::uint8_t*, std::uint32_t) { return false; };
  errno = 5;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ScsiCommandOut(&ctx, cdb, 16, nullptr, 0, 10));
  // Only the line's prefix is compared, because the errno text that follows it is not fixed here.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("DeviceIoControl: I/O error, errno=", 0), 0u);

  // Without "-dbg" the same failures are silent.
  ctx.verbose = false;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ScsiCommandOut(&ctx, cdb, 16, nullptr, 0, 10));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// In the buffered ATA request, the 1024 data bytes are copied in right after the 40- or 48-byte
// header, and DataBufferOffset points at the end of that header. The returned task file replaces
// tf, so tf.command reads back the 0x50 the fake wrote.
TEST(RequestBytes, AtaPassThroughExCarriesTheDataBehindTheStructure) {
  FakePlatform fake;
  const std::size_t header = k64 ? 48 : 40;
  fake.backend.handler = [&](const devtest::RecordedIoctl& call, std::uint8_t* out, std::uint32_t) {
    out[header - 8 + 6] = 0x50;  // Status: DRDY, no ERR
    for (std::size_t i = header; i < call.outSize; ++i) out[i] = static_cast<std::uint8_t>(i);
    return true;
  };
  DriveContext ctx = Context(IF_ATA);
  std::vector<std::uint8_t> data(1024, 0xAB);
  AtaTaskfile tf;
  tf.features = 3;
  tf.sectorCount = 2;
  tf.device = 0xE0;
  tf.command = 0x92;
  ASSERT_EQ(AtaPassThroughOut(&ctx, &tf, data.data(), 1024, 10), DeviceOutcome::kDone);
  EXPECT_EQ(tf.command, 0x50);  // returned registers

  const auto& call = fake.backend.calls.at(0);
  EXPECT_EQ(call.code, 0x4D02Cu);
  EXPECT_EQ(call.inSize, header + 1024);
  EXPECT_EQ(call.in[0] | (call.in[1] << 8), static_cast<int>(header));  // Length
  EXPECT_EQ(call.in[2], 0x05);                                          // DRDY_REQUIRED | DATA_OUT
  EXPECT_EQ(Le32(call.in, 8), 1024u);
  EXPECT_EQ(Le32(call.in, k64 ? 24 : 20), header);  // DataBufferOffset
  EXPECT_EQ(call.in[header - 8 + 6], 0x92);         // CurrentTaskFile.Command
  EXPECT_EQ(call.in[header], 0xAB);
  EXPECT_EQ(call.in[header + 1023], 0xAB);
}

// The buffered ATA path carries at most 65536 bytes. One byte more returns kNotSent with errno 22
// and sends no IOCTL, while exactly 65536 bytes goes through.
TEST(RequestBytes, AtaBufferedTransferAbove64KiBIsRefusedBeforeIo) {
  FakePlatform fake;
  DriveContext ctx = Context(IF_ATA);
  std::vector<std::uint8_t> data(65537);
  AtaTaskfile tf;
  errno = 0;
  EXPECT_EQ(AtaPassThroughIn(&ctx, &tf, data.data(), 65537, 10), DeviceOutcome::kNotSent);
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(fake.backend.calls.empty());
  // Exactly 64 KiB is still carried.
  EXPECT_EQ(AtaPassThroughIn(&ctx, &tf, data.data(), 65536, 10), DeviceOutcome::kDone);
  EXPECT_EQ(fake.backend.calls.size(), 1u);
}

// Every IOCTL fails here. SendStorageCommand therefore tries three times, sleeping 1000 ms on the
// virtual clock between attempts but not after the last one, and then returns 0.
TEST(RequestBytes, StorageProtocolCommandBacksOffOneSecondBetweenThreeCalls) {
  FakePlatform fake;
  fake.backend.handler = [](const devtest::RecordedIoctl&, std::uint8_t*, std::uint32_t) { return false; };
  DriveContext ctx = Context(IF_NVME_STORAGE);
  const NvmeCommand cmd = MakeNvmeCommand(0x06, 0, 1);
  std::vector<std::uint8_t> data(4096);
  EXPECT_EQ(SendStorageCommand(
                &ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, kNvmeFromDrive}),
            0);
  EXPECT_EQ(fake.backend.calls.size(), 3u);
  EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{1000, 1000}));
}

// StorageNvmeQuery copies the answer only when the returned offset, counted from byte 8, plus the
// length fits the answer buffer. Offset 40 lands exactly at the 48-byte header, and 4096 bytes
// then fill the buffer.
TEST(RequestBytes, PropertyAnswerPointingOutsideTheBufferIsRefused) {
  FakePlatform fake;
  std::uint32_t returnedOffset = 40;
  std::uint32_t returnedLength = 4096;
  fake.backend.handler = [&](const devtest::RecordedIoctl&, std::uint8_t* out, std::uint32_t outSize) {
    winio::PutLe32(out + 0, 48);
    winio::PutLe32(out + 4, 48);
    winio::PutLe32(out + 8 + 16, returnedOffset);
    winio::PutLe32(out + 8 + 20, returnedLength);
    for (std::uint32_t i = 48; i < outSize; ++i) out[i] = 0x5A;
    return true;
  };
  DriveContext ctx = Context(IF_NVME_STORAGE);
  std::vector<std::uint8_t> data(4096, 0);
  ASSERT_EQ(StorageNvmeQuery(&ctx, 1, 1, 0, data.data(), 4096), 1);
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_EQ(data[4095], 0x5A);

  returnedOffset = 1000;  // 8 + 1000 + 4096 > 48 + 4096
  EXPECT_EQ(StorageNvmeQuery(&ctx, 1, 1, 0, data.data(), 4096), 0);
  // An offset near 2^32 is refused as well, so adding it to the length cannot wrap past the bound.
  returnedOffset = 0xFFFFFFF0;
  EXPECT_EQ(StorageNvmeQuery(&ctx, 1, 1, 0, data.data(), 4096), 0);

  // A shorter answer copies only what the drive returned.
  returnedOffset = 40;
  returnedLength = 16;
  std::fill(data.begin(), data.end(), 0);
  // With a length of 16, only bytes 0 to 15 are copied, and byte 16 keeps the zero it was reset
  // to.
  ASSERT_EQ(StorageNvmeQuery(&ctx, 1, 1, 0, data.data(), 4096), 1);
  EXPECT_EQ(data[15], 0x5A);
  EXPECT_EQ(data[16], 0x00);
}

// A length of 3 is shorter than one dword. Each NVMe interface kind returns 0 before sending any
// IOCTL.
TEST(RequestBytes, LogPageShorterThanOneDwordIsRefused) {
  FakePlatform fake;
  for (std::uint8_t kind : {IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST}) {
    DriveContext ctx = Context(kind);
    std::uint8_t data[4] = {};
    EXPECT_EQ(NvmeGetLogPage(&ctx, data, 3, 0xC1, 0, 0, 0, nullptr), 0) << int(kind);
  }
  EXPECT_TRUE(fake.backend.calls.empty());
}

// The download block carries 40 at byte 0, a size field of 4096+39 at byte 4, slot 2 at byte 12,
// offset 0x20000 at byte 16 and the length at byte 24. The chunk follows from byte 32. inSize must
// be at least the claimed size so the field never exceeds what is sent.
TEST(RequestBytes, StorageFirmwareDownloadBufferHoldsWhatItsSizeFieldClaims) {
  FakePlatform fake;
  DriveContext ctx = Context(IF_NVME_STORAGE);
  std::vector<std::uint8_t> chunk(4096, 0x3C);
  ASSERT_EQ(StorageFwDownloadChunk(&ctx, 2, 0x20000, chunk.data(), 4096), 1);
  const auto& call = fake.backend.calls.at(0);
  EXPECT_EQ(call.code, 0x2DDC04u);
  EXPECT_EQ(Le32(call.in, 0), 40u);
  EXPECT_EQ(Le32(call.in, 4), 4096u + 39u);
  EXPECT_GE(call.inSize, 4096u + 39u);
  EXPECT_EQ(Le32(call.in, 8), 1u);
  EXPECT_EQ(call.in[12], 2);
  EXPECT_EQ(Le32(call.in, 16), 0x20000u);
  EXPECT_EQ(Le32(call.in, 24), 4096u);
  EXPECT_EQ(call.in[32], 0x3C);
  EXPECT_EQ(call.in[32 + 4095], 0x3C);
}

TEST(RequestBytes, PortRequestsNeedTheDrivesOwnAddress) {
  FakePlatform fake;
  // IOCTL_SCSI_GET_ADDRESS fails: no port is guessed and opened.
  fake.backend.handler = [](const devtest::RecordedIoctl& call, std::uint8_t*, std::uint32_t) {
    return call.code != 0x41018u;
  };
  std::uint8_t data[4096];
  const NvmeCommand cmd = MakeNvmeCommand(0x06, 0, 1);
  DriveContext mini = Context(IF_NVME_MINIPORT);
  DriveContext irst = Context(IF_NVME_IRST);
  // When the address query fails, the miniport sender, the IRST sender and the IRST firmware
  // activation each return 0, and none of them opens another device.
  EXPECT_EQ(SendMiniCommand(
                &mini, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data, 4096, kNvmeFromDrive, 0, nullptr},
                30, 4),
            0);
  EXPECT_EQ(SendIsrtCommand(
                &irst, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data, 4096, kNvmeFromDrive, 0, nullptr},
                30, 4),
            0);
  // The prefilled text shows that NVMeFwActive_ISRT writes no message on this failure.
  char message[160] = "untouched";
  EXPECT_EQ(NVMeFwActive_ISRT(&irst, 1, message), 0);
  EXPECT_STREQ(message, "untouched");
  EXPECT_TRUE(fake.backend.opened.empty());
}

}  // namespace
