// The fault model: every IOCTL meets the faults exactly once, faults after
// the drive acted, and the SHA-256 of the images zentrafw-sim --summary
// prints.
#include <functional>
#include <string>

#include "sim/sha256.h"
#include "sim/families/vendor_personality.h"
#include "tests/sim/sim_test_util.h"

namespace simtest {
namespace {

using sim::Transport;

class FaultModelTest : public SimFixture {};

// Requests the driver refuses before a command is decoded, the address
// query, and a request on a closed handle: each is the first IOCTL a
// "nth=1" fault meets, and takes its error.
TEST_F(FaultModelTest, EveryRequestMeetsTheFaults) {
  // One NVMe drive on the storage transport; each case opens a new handle to it.
  sim_.AddDrive(NvmeConfig({Transport::kStorage}));
  struct Case {
    const char* what;
    std::function<IoReply(platform::Handle)> send;
  };
  const Case cases[] = {
      {"SCSI_GET_ADDRESS", [](platform::Handle h) { return Io(h, sim::kIoctlScsiGetAddress, {}, 8); }},
      {"unknown code", [](platform::Handle h) { return Io(h, 0x00070000, Bytes(8)); }},
      {"protocol command shorter than its block",
       [](platform::Handle h) { return Io(h, sim::kIoctlStorageProtocolCommand, Bytes(16)); }},
      {"device descriptor",
       [](platform::Handle h) { return Io(h, sim::kIoctlStorageQueryProperty, Bytes(512)); }},
      {"closed handle",
       [](platform::Handle h) {
         // The handle is closed before the IOCTL, yet the fault's error is returned rather than a
         // closed-handle error.
         platform::CloseDevice(h);
         return Io(h, sim::kIoctlScsiGetAddress, {}, 8);
       }},
  };
  for (const Case& c : cases) {
    // Only one fault is active per case, so its fired count reflects just that case's request.
    sim_.ClearFaults();
    sim::Fault first;  // no match field: the first IOCTL
    first.winError = sim::kErrorGenFailure;
    const int id = sim_.AddFault(first);
    const IoReply r = c.send(OpenDrive(1));
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, sim::kErrorGenFailure) << c.what;
    // The fault fired exactly once, so a single request does not reach the fault list twice.
    EXPECT_EQ(sim_.FaultStatus(id).fired, 1u) << c.what;
  }
}

// After the drive acted: the drive keeps the chunk as if the command had
// succeeded, the host sees the failure in the transport's own form.
TEST(FaultAfterDrive, TheChunkIsStoredAndTheHostSeesTheError) {
  const Bytes chunk = Pattern(4096, 5);
  // The dword count is zero-based, so 4096 / 4 - 1 = 1023 stands for 4096 bytes.
  const Command download = NvmeCmd(0x11, 0, 4096 / 4 - 1, 0);
  auto open = [](const char* path) { return platform::OpenDevice(path); };
  struct Case {
    const char* what;
    Transport transport;
    const char* fault;
    // Sends the chunk; true when the host sees the failure expected.
    std::function<bool()> send;
  };
  const Case cases[] = {
      {"storage download, Windows error", Transport::kStorage, "kind=storage-fw-download,after,win=1117",
       [&] {
         const IoReply r = Io(open("\\\\.\\PHYSICALDRIVE1"), sim::kIoctlStorageFirmwareDownload,
                              FwDownload(chunk, 0, 4096));
         // The storage path reports both the injected Windows error and the injected NVMe status
         // as an I/O device error.
         return !r.ok && r.error == platform::kErrorIoDevice;
       }},
      {"storage download, NVMe status", Transport::kStorage, "nvme=0x11,after,nvme_status=0x6",
       [&] {
         const IoReply r = Io(open("\\\\.\\PHYSICALDRIVE1"), sim::kIoctlStorageFirmwareDownload,
                              FwDownload(chunk, 0, 4096));
         return !r.ok && r.error == platform::kErrorIoDevice;
       }},
      {"miniport, NVMe status", Transport::kMiniport, "nvme=0x11,after,nvme_status=0x6",
       [&] {
         MiniRequest m = NvmeMini(download, 1, chunk, 0);
         const IoReply r = SendMini(open("\\\\.\\Scsi3:"), m);
         return !r.ok && r.error == platform::kErrorIoDevice;
       }},
      {"RST, SRB ReturnCode", Transport::kIrst, "nvme=0x11,after,srb=1",
       [&] {
         const IoReply r =
             Io(open("\\\\.\\Scsi3:"), sim::kIoctlScsiMiniport, IntelNvm(download, 2, 4096, chunk));
         // The IOCTL succeeds; the failure shows only as the SRB ReturnCode at byte 20 of the
         // returned buffer.
         return r.ok && R32(&r.buffer[20]) == 1;
       }},
      {"RST, NVMe status", Transport::kIrst, "nvme=0x11,after,nvme_status=0x6",
       [&] {
         const IoReply r =
             Io(open("\\\\.\\Scsi3:"), sim::kIoctlScsiMiniport, IntelNvm(download, 2, 4096, chunk));
         // The NVMe status is read from the completion dword at byte 108, shifted right by 17
         // bits.
         return r.ok && (R32(&r.buffer[96 + 12]) >> 17) == 0x6;
       }},
  };
  for (const Case& c : cases) {
    // Each case builds its own simulator with one drive on the case's transport, held by the guard
    // for that pass.
    sim::Simulator s;
    sim::Drive& d = s.AddDrive(NvmeConfig({c.transport}));
    sim::Simulator::Guard guard(s);
    std::string error;
    ASSERT_TRUE(s.AddFault(c.fault, &error)) << error;
    EXPECT_TRUE(c.send()) << c.what;
    // The fault applies after the drive acted, so the chunk is staged even though the host saw a
    // failure.
    EXPECT_EQ(d.StagedImage(), chunk) << c.what;
    ASSERT_FALSE(d.Commands().empty()) << c.what;
    EXPECT_TRUE(d.Commands().back().faulted) << c.what;
    EXPECT_FALSE(d.Commands().back().success) << c.what;
  }
}

TEST_F(FaultModelTest, AfterTheDriveActedOnAnAtaSegment) {
  sim::Drive& d = sim_.AddDrive(AtaConfig({Transport::kAta}));
  // The fault matches command 92h, applies after the drive, and injects Error 04h.
  ASSERT_TRUE(sim_.AddFault("ata=0x92,after,ata_error=0x04", nullptr));
  Bytes chunk = Pattern(1024, 1);
  Taskfile t;
  t.features = 0x03;
  t.count = 2;
  t.command = 0x92;
  const AtaReply r = AtaDirect(OpenDrive(0), 0x04, t, chunk.data(), 1024);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out.command, sim::kAtaStatusError);
  EXPECT_EQ(r.out.features, sim::kAtaErrorAbort);
  // The two-block segment is staged despite the injected abort.
  EXPECT_EQ(d.StagedImage(), chunk);
}

TEST(FaultText, AfterIsAWhenKey) {
  sim::Fault f;
  std::string error;
  ASSERT_TRUE(sim::ParseFault("nth=3,after,win=1117", &f, &error)) << error;
  EXPECT_TRUE(f.afterDrive);
  EXPECT_EQ(f.nth, 3u);
  // The same Fault is parsed again without after, and afterDrive is false, so the earlier value
  // does not carry over.
  ASSERT_TRUE(sim::ParseFault("nth=3,win=1117", &f, &error));
  EXPECT_FALSE(f.afterDrive);
  // after takes no value; a value attached to it is rejected.
  EXPECT_FALSE(sim::ParseFault("after=maybe,win=1117", &f, &error));
}

TEST(DriveText, VendorKeys) {
  sim::DriveConfig c;
  std::string error;
  ASSERT_TRUE(sim::ParseDriveConfig(
      "chips=6,flashid=983C98B37672,fwinfo=11:5632,fwinfo=400:41,enciphered,updstatus=0x23,version=V1.20.00,"
      "authrefuse",
      &c, &error))
      << error;
  EXPECT_EQ(c.vendor.chips, 6);
  EXPECT_EQ(c.vendor.flashIdTable, (std::vector<std::uint8_t>{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}));
  ASSERT_EQ(c.vendor.firmwareInfo.size(), 2u);
  EXPECT_EQ(c.vendor.firmwareInfo[0].first, 11u);
  // After the colon the digits become bytes two hex digits at a time, so 5632 yields the two bytes
  // 'V' and '2'.
  EXPECT_EQ(c.vendor.firmwareInfo[0].second, (std::vector<std::uint8_t>{'V', '2'}));
  EXPECT_EQ(c.vendor.firmwareInfo[1].first, 400u);
  EXPECT_EQ(c.vendor.encipheredRegions, true);
  EXPECT_EQ(c.vendor.updateStatus, 0x23u);
  EXPECT_EQ(c.vendor.version, "V1.20.00");
  EXPECT_TRUE(c.vendor.refuseAuthorization);
  // Each string must fail: non-numeric, above the chip limit, odd-length or non-hex ID, fwinfo
  // without a colon, the 4095 entry, a non-numeric fwinfo offset, a bad flag value, a negative
  // status.
  for (const char* bad : {"chips=x", "chips=129", "flashid=983", "flashid=zz", "fwinfo=11",
                          "fwinfo=4095:4142", "fwinfo=x:41", "enciphered=maybe", "updstatus=-1"})
    EXPECT_FALSE(sim::ParseDriveConfig(bad, &c, &error)) << bad;
}

// The keys reach the personality: the flash ID table, the firmware
// information as the drive keeps it, the update status, the refusal.
TEST(DriveKeys, ApplyToTheSharedVendorState) {
  sim::Simulator s;
  sim::DriveConfig c = AtaConfig({Transport::kAta});
  // This family gives the drive a VendorPersonality, which the cast below relies on.
  c.family = "DM1120";
  std::string error;
  ASSERT_TRUE(sim::ParseDriveConfig("flashid=0102,fwinfo=11:5839,updstatus=7,authrefuse", &c, &error))
      << error;
  auto& p = *s.AddDrive(c).PersonalityAs<sim::VendorPersonality>();
  EXPECT_EQ(p.Config().flashIdTable[0], 0x01);
  EXPECT_EQ(p.Config().flashIdTable[1], 0x02);
  // A two-byte flashid fills the first two entries, and the next entry reads zero.
  EXPECT_EQ(p.Config().flashIdTable[2], 0x00);
  // The number before the colon is the index where the bytes are placed, so 5839 fills indexes 11
  // and 12.
  EXPECT_EQ(p.Config().firmwareInfo[11], 'X');
  EXPECT_EQ(p.Config().firmwareInfo[12], '9');
  EXPECT_EQ(p.Config().updateStatus, 7u);
  // authrefuse shows up in the personality as opensOnGoodResponse being false.
  EXPECT_FALSE(p.Config().opensOnGoodResponse);
}

// FIPS 180-2 / 180-4 example messages and their digests.
TEST(Sha256, PublishedVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the length still fits the last block, and no longer.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
  };
  for (const Vector& v : vectors) {
    // The size is passed separately, so the empty message and the million-byte message go through
    // the same call.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.message.data());
    EXPECT_EQ(sim::Sha256Hex({bytes, v.message.size()}), v.digest) << v.message.size() << " bytes";
  }
}

}  // namespace
}  // namespace simtest
