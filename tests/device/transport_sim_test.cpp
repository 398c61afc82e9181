// The host transports against the simulated drive: every check is on what
// the drive decoded from the raw request, not on what the host meant.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "device/nvme_paths.h"
#include "device/passthrough.h"
#include "device/scsi_address.h"
#include "sim/sim.h"

namespace {

using sim::CommandKind;
using sim::Transport;

// One simulated drive, installed for the test, and a context opened on it.
class SimDrive {
 public:
  // Member order matters here: sim_ is declared before guard_, so it exists when guard_ is built
  // from it. The drive is added as number 1 with only the listed transports, so a host path
  // outside that set has nothing to answer it. Both logs are cleared only after the handle is
  // opened, so a test's counts start at zero and hold only the requests the test makes itself.
  SimDrive(sim::Bus bus, std::set<Transport> transports, std::uint8_t kind) : guard_(sim_) {
    sim::DriveConfig config;
    config.model = "QRN4T256B";
    config.bus = bus;
    config.number = 1;
    config.transports = std::move(transports);
    config.nvme.storageAllowsStandardAdmin = true;
    drive_ = &sim_.AddDrive(config);
    // The trailing 1 in the device path matches config.number; the ScsiAddressPort test below
    // opens PHYSICALDRIVE2 for a drive numbered 2. ownerHandle shares the same handle, and the
    // destructor closes only deviceHandle.
    ctx.deviceHandle = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ctx.ownerHandle = ctx.deviceHandle;
    // interfaceKind picks which host path the functions under test take; tests vary it against the
    // transports the drive offers.
    ctx.interfaceKind = kind;
    drive_->ClearLog();
    sim_.ClearLog();
  }
  // Closes only a handle that is still valid. A test that closes the handle itself must then set
  // deviceHandle to kInvalidHandle, as AClosedHandleFailsAtTheDriver does, or it would be closed
  // twice.
  ~SimDrive() {
    if (ctx.deviceHandle != platform::kInvalidHandle) platform::CloseDevice(ctx.deviceHandle);
  }

  sim::Simulator& Sim() { return sim_; }
  sim::Drive& Drive() { return *drive_; }
  // The drive's own log, in decode order. It keeps commands that were refused or faulted, which
  // several tests count.
  const std::vector<sim::DecodedCommand>& Commands() const { return drive_->Commands(); }
  // Commands of one kind the drive decoded.
  std::vector<sim::DecodedCommand> Of(CommandKind kind) const {
    // Returns copies, so the result stays valid after later commands grow the drive's log.
    std::vector<sim::DecodedCommand> out;
    for (const auto& c : drive_->Commands())
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  // Why the drive or its driver refused commands, for failure messages.
  std::string Notes() const {
    std::string text;
    // Reads the simulator's log rather than the drive's. It keeps only entries with a note and
    // wraps each one in brackets; the result is empty when nothing was noted.
    for (const auto& c : sim_.Commands())
      if (!c.note.empty()) text += "[" + c.note + "] ";
    return text;
  }

  // Public so tests can change controllerType, interfaceKind or deviceHandle between calls.
  DriveContext ctx;

 private:
  // Destroyed in reverse order of declaration. guard_ goes before sim_, and drive_ is only a
  // pointer into sim_. The destructor body runs before any member is destroyed, so the handle is
  // closed while the simulator is still installed.
  sim::Simulator sim_;
  sim::Simulator::Guard guard_;
  sim::Drive* drive_ = nullptr;
};

// ---------------------------------------------------------------------------
// ATA family
// ---------------------------------------------------------------------------

TEST(AtaTaskfile, VendorWriteIsA48BitPioTaskfileWithTheSubCodeInLba47To32) {
  // No offset is given, so the three current LBA bytes are zero and the only non-zero LBA part is
  // the sub-code in bits 47..32: with A5h there, SubCode() reads 0x00A5. Count carries the 8
  // sectors and features keeps D0h. All 4096 bytes of 0x11 must reach the drive unchanged.
  SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
  std::vector<std::uint8_t> data(8 * 512, 0x11);
  AtaTaskfileCommand(&d.ctx, AtaVendorCommand{.command = 0xFD,
                                              .subCode = 0xA5,
                                              .buffer = data.data(),
                                              .sectors = 8,
                                              .direction = kDirToDrive,
                                              .features = 0xD0});

  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 1u);
  const auto& c = ata[0];
  // Pins the IOCTL code the drive saw. ExecTaskfileCommand on the same transport arrives under
  // 0x4D02C, so the two functions cannot be swapped without this check failing.
  EXPECT_EQ(c.ioctl, 0x4D030u);
  // Per the flag table below, 0x04 is data out and 0x08 the 48-bit form: 0x04 | 0x08 = 0x0C.
  EXPECT_EQ(c.ataFlags, 0x0C);  // DATA_OUT | 48BIT_COMMAND
  EXPECT_TRUE(c.ata.is48);
  EXPECT_EQ(c.ata.features, 0x00D0);
  EXPECT_EQ(c.ata.count, 0x0008);
  EXPECT_EQ(c.ata.LbaLow(), 0);
  EXPECT_EQ(c.ata.LbaMid(), 0);
  EXPECT_EQ(c.ata.LbaHigh(), 0);
  EXPECT_EQ(c.ata.SubCode(), 0x00A5);  // previous taskfile LBA mid
  EXPECT_EQ(c.ata.device, 0xE0);
  EXPECT_EQ(c.ata.command, 0xFD);
  EXPECT_EQ(c.dataToDevice, data);
}

// The direct form hands back the drive's registers: a command the drive
// aborted (ERR) is a failure even though the IOCTL went through.
TEST(AtaTaskfile, AbortedCommandIsAFailure) {
  // A plain identify (ECh) first returns 1 on the same drive. That shows the path works, so the
  // later 0 comes from the injected abort.
  SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
  std::vector<std::uint8_t> data(512, 0);
  EXPECT_EQ(
      AtaTaskfileCommand(&d.ctx, AtaVendorCommand{.command = 0xEC, .buffer = data.data(), .sectors = 1}), 1);
  sim::Fault abort;
  abort.ataCommand = 0xFD;
  abort.ataError = 0x04;  // ABRT
  d.Sim().AddFault(abort);
  EXPECT_EQ(AtaTaskfileCommand(&d.ctx, AtaVendorCommand{.command = 0xFD,
                                                        .subCode = 0xA5,
                                                        .buffer = data.data(),
                                                        .sectors = 1,
                                                        .direction = kDirToDrive,
                                                        .features = 0xD0}),
            0);
  // The drive's ERR surfaces as the platform's I/O-device error, so a caller reading LastError
  // sees a device failure.
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
}

// One row per opcode: the direction to pass, the ataFlags value the drive must see, and whether
// the command must go out in 48-bit form.
struct TaskfileClassCase {
  std::uint8_t command;
  std::uint8_t direction;
  std::uint16_t flags;
  bool is48;
};

class AtaTaskfileClass : public ::testing::TestWithParam<TaskfileClassCase> {};

TEST_P(AtaTaskfileClass, FlagsFollowTheCommandClass) {
  const auto& p = GetParam();
  SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
  std::vector<std::uint8_t> data(512);
  // Sub-code 0x12 and offset 0x01020304 give the 48-bit LBA 0x12 << 32 | 0x01020304 =
  // 0x001201020304. A 28-bit command has no room for the sub-code, so only its low 24 bits,
  // 0x020304, are checked.
  AtaTaskfileCommand(&d.ctx, AtaVendorCommand{.command = p.command,
                                              .subCode = 0x12,
                                              .offset = 0x01020304,
                                              .buffer = data.data(),
                                              .sectors = 1,
                                              .direction = p.direction,
                                              .features = 0xD0});
  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 1u);
  EXPECT_EQ(ata[0].ataFlags, p.flags);
  EXPECT_EQ(ata[0].ata.is48, p.is48);
  if (p.is48) {
    EXPECT_EQ(ata[0].ata.lba, 0x001201020304ull);
  } else {
    EXPECT_EQ(ata[0].ata.lba & 0xFFFFFF, 0x020304u);  // no sub-code in a 28-bit command
  }
}

// Read together, the rows show 0x02 is data in, 0x04 data out, 0x08 the 48-bit form and 0x10 DMA.
// For example, 0x1C = 0x10 | 0x08 | 0x04 is 48-bit DMA out for 35h. Only opcode and direction
// change between rows; sub-code, offset and features stay fixed.
INSTANTIATE_TEST_SUITE_P(
    Table, AtaTaskfileClass,
    ::testing::Values(TaskfileClassCase{0xFC, kDirFromDrive, 0x0A, true},   // 48-bit PIO in
                      TaskfileClassCase{0xFD, kDirToDrive, 0x0C, true},     // 48-bit PIO out
                      TaskfileClassCase{0x25, kDirFromDrive, 0x1A, true},   // 48-bit DMA in
                      TaskfileClassCase{0x35, kDirToDrive, 0x1C, true},     // 48-bit DMA out
                      TaskfileClassCase{0xC8, kDirFromDrive, 0x12, false},  // 28-bit DMA in
                      TaskfileClassCase{0xCA, kDirToDrive, 0x14, false},    // 28-bit DMA out
                      TaskfileClassCase{0xFA, kDirFromDrive, 0x02, false},  // 28-bit PIO in
                      TaskfileClassCase{0xFB, kDirToDrive, 0x04, false}));  // 28-bit PIO out

// Sends the same 200-block DOWNLOAD MICROCODE request at block offset 300h through SAT and then
// through the direct taskfile, and checks the register values each path delivers.
TEST(DownloadMicrocode, SatCdbAndAtaRegistersCarry200BlocksAtBlockOffset300h) {
  // Shared by both blocks. Each block builds its own SimDrive, so the first drive is gone before
  // the second is installed.
  std::vector<std::uint8_t> data(200 * 512, 0x5A);
  {
    SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
    SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0x92,
                                           .offset = 0x300,
                                           .buffer = data.data(),
                                           .sectors = 200,
                                           .direction = kDirToDrive,
                                           .features = 0x03});
    auto ata = d.Of(CommandKind::kAtaTaskfile);
    ASSERT_EQ(ata.size(), 1u);
    const auto& c = ata[0];
    // The 16-byte CDB carries the count in byte 6 (200 = C8h) and LBA low, mid and high in bytes
    // 8, 10 and 12. The offset 300h appears as LBA mid 00h and LBA high 03h, one byte above where
    // a plain LBA would sit; LBA low stays 00h.
    ASSERT_EQ(c.cdb.size(), 16u);
    EXPECT_EQ(c.cdb[0], 0x85);
    EXPECT_EQ(c.cdb[6], 0xC8);
    EXPECT_EQ(c.cdb[8], 0x00);
    EXPECT_EQ(c.cdb[10], 0x00);
    EXPECT_EQ(c.cdb[12], 0x03);
    EXPECT_EQ(c.cdb[4], 0x03);  // features: mode 03h
    EXPECT_EQ(c.cdb[14], 0x92);
    ASSERT_TRUE(c.hasSat);
    EXPECT_EQ(c.sat.protocol, 5);  // PIO data-out
    // SAT marks the request extended, while the direct form below sends it as 28-bit (is48 false,
    // flags 0x04). The register values are the same on both paths.
    EXPECT_TRUE(c.sat.extend);
    EXPECT_FALSE(c.sat.tDir);
    EXPECT_TRUE(c.sat.bytBlok);
    EXPECT_EQ(c.sat.tLength, 2);
    // Only the size is compared: 200 × 512 = 102400 bytes.
    EXPECT_EQ(c.dataToDevice.size(), data.size());
  }
  {
    // On the direct path, 0x04 alone means 28-bit PIO out per the flag table. The low bytes of
    // count and features hold C8h and 03h.
    SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
    AtaTaskfileCommand(&d.ctx, AtaVendorCommand{.command = 0x92,
                                                .offset = 0x300,
                                                .buffer = data.data(),
                                                .sectors = 200,
                                                .direction = kDirToDrive,
                                                .features = 0x03});
    auto ata = d.Of(CommandKind::kAtaTaskfile);
    ASSERT_EQ(ata.size(), 1u);
    const auto& c = ata[0];
    EXPECT_FALSE(c.ata.is48);
    EXPECT_EQ(c.ataFlags, 0x04);
    EXPECT_EQ(c.ata.count & 0xFF, 0xC8);
    EXPECT_EQ(c.ata.LbaLow(), 0x00);
    EXPECT_EQ(c.ata.LbaMid(), 0x00);
    EXPECT_EQ(c.ata.LbaHigh(), 0x03);
    EXPECT_EQ(c.ata.features & 0xFF, 0x03);
    EXPECT_EQ(c.ata.command, 0x92);
  }
}

// No direction is given, so the default applies, and the drive sees a data-in transfer (protocol
// 4, tDir set). The LBA joins sub-code and offset: 0x01A1 << 32 | 0x11223344 = 0x01A111223344.
// Features keeps both bytes, 0x12D0.
TEST(SatAtaCommand, VendorCommandCarriesSubCodeAndDirection) {
  SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
  std::vector<std::uint8_t> data(512);
  SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0xFC,
                                         .subCode = 0x01A1,
                                         .offset = 0x11223344,
                                         .buffer = data.data(),
                                         .sectors = 1,
                                         .features = 0x12D0});
  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 1u);
  const auto& c = ata[0];
  EXPECT_EQ(c.sat.protocol, 4);  // PIO data-in
  EXPECT_TRUE(c.sat.tDir);
  EXPECT_EQ(c.ata.features, 0x12D0);
  EXPECT_EQ(c.ata.count, 1);
  EXPECT_EQ(c.ata.lba, 0x01A111223344ull);
  EXPECT_EQ(c.ata.SubCode(), 0x01A1);
  EXPECT_EQ(c.ata.command, 0xFC);
}

// controllerType 17 matters only to SatAtaCommandAlt, which takes protocol 10 from the type-17
// table. SatAtaCommand on the same context, and the alt form with type 16, both get the standard
// 4. All three calls send FAh with the default direction.
TEST(SatAtaCommand, Type17UsesItsOwnProtocolTableOnlyThroughTheAltForm) {
  SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
  d.ctx.controllerType = 17;
  std::vector<std::uint8_t> data(512);
  SatAtaCommandAlt(&d.ctx, AtaVendorCommand{.command = 0xFA,
                                            .subCode = 0xA4,
                                            .offset = 1,
                                            .buffer = data.data(),
                                            .sectors = 1,
                                            .features = 0xD0});
  SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0xFA,
                                         .subCode = 0xA4,
                                         .offset = 1,
                                         .buffer = data.data(),
                                         .sectors = 1,
                                         .features = 0xD0});
  d.ctx.controllerType = 16;
  SatAtaCommandAlt(&d.ctx, AtaVendorCommand{.command = 0xFA,
                                            .subCode = 0xA4,
                                            .offset = 1,
                                            .buffer = data.data(),
                                            .sectors = 1,
                                            .features = 0xD0});
  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 3u);
  EXPECT_EQ(ata[0].sat.protocol, 10);
  EXPECT_EQ(ata[1].sat.protocol, 4);
  EXPECT_EQ(ata[2].sat.protocol, 4);
}

// Expected SAT protocol for an opcode and direction, from the standard table and from the type-17
// table.
struct ProtocolCase {
  std::uint8_t command;
  int direction;
  std::uint8_t standard;
  std::uint8_t type17;
};

// Where the columns differ, type 17 moves PIO protocol 5 to 11, and 4 to 10 (or to 11 for FBh).
// Rows holding 10, 11 or 12 are the same in both tables.
TEST(SatProtocol, Tables) {
  const ProtocolCase cases[] = {
      {0x06, kSatToDrive, 11, 11},   {0x35, kSatToDrive, 11, 11},   {0xEB, kSatToDrive, 11, 11},
      {0x30, kSatToDrive, 5, 11},    {0x92, kSatToDrive, 5, 11},    {0xFD, kSatToDrive, 5, 11},
      {0xF4, kSatToDrive, 5, 11},    {0x61, kSatToDrive, 12, 12},   {0x64, kSatToDrive, 12, 12},
      {0xEF, kSatToDrive, 4, 10},    {0xFB, kSatToDrive, 4, 11},    {0x25, kSatFromDrive, 10, 10},
      {0xE9, kSatFromDrive, 10, 10}, {0x60, kSatFromDrive, 12, 12}, {0x65, kSatFromDrive, 12, 12},
      {0xEC, kSatFromDrive, 4, 10},  {0xFC, kSatFromDrive, 4, 10},
  };
  for (const auto& c : cases) {
    // The opcode is printed in hex so a failing row can be found. EXPECT does not stop the loop,
    // so all rows are checked.
    EXPECT_EQ(SatProtocolFor(c.command, c.direction), c.standard) << std::hex << int(c.command);
    EXPECT_EQ(SatProtocolForType17(c.command, c.direction), c.type17) << std::hex << int(c.command);
  }
}

// Stages one 8-block DOWNLOAD MICROCODE segment (mode 03h) so that an
// activation has something to activate.
void StageSegment(SimDrive& d) {
  // Stages 8 × 512 = 4096 bytes at offset 0 with mode 03h. An ASSERT inside a void helper returns
  // only from the helper, so a caller carries on after a staging failure; Notes() says why the
  // drive refused.
  std::vector<std::uint8_t> image(8 * 512, 0x3C);
  ASSERT_EQ(SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0x92,
                                                   .buffer = image.data(),
                                                   .sectors = 8,
                                                   .direction = kDirToDrive,
                                                   .features = 0x03}),
            1)
      << d.Notes();
  // Drops the staging command from the drive's log so callers count only the activation. Callers
  // read ActivationCount before activating rather than assume it starts at zero.
  d.Drive().ClearLog();
}

// With no buffer and no sectors, mode 0Fh goes out as non-data: protocol 3 and a transfer length
// of 0. The activation count must rise by exactly one, which catches a host that sends a second
// copy after a first that succeeded.
TEST(SatAtaCommand, ActivationWithoutDataIsSentAsNonDataOnce) {
  SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
  StageSegment(d);
  const int activationsBefore = d.Drive().ActivationCount();
  EXPECT_EQ(SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0x92, .features = 0x0F}), 1) << d.Notes();
  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 1u);
  // In byte 1 the protocol sits above the EXTEND bit: 3 << 1 | 1 = 0x07.
  EXPECT_EQ(ata[0].cdb[1], 0x07);  // protocol 3, EXTEND
  EXPECT_EQ(ata[0].cdb[2], 0x04);
  EXPECT_EQ(ata[0].sat.protocol, 3);
  EXPECT_EQ(ata[0].sat.tLength, 0);
  EXPECT_EQ(ata[0].ata.features & 0xFF, 0x0F);
  EXPECT_EQ(d.Drive().ActivationCount(), activationsBefore + 1);  // activated once, not twice
}

// A fault with sense 05h/24h/00h refuses command 92h, and times sets how many sends it refuses.
// The host first sends non-data; when refused, it sends one retry with the protocol the table
// gives for the direction (4 from-drive, 5 to-drive). Exactly two commands are logged in every
// case, so there is no third try, and the retry's result is the one returned.
TEST(SatAtaCommand, ActivationRefusedAsNonDataIsRetriedWithTheTableProtocolAndThatResultCounts) {
  struct Case {
    std::uint8_t direction;
    std::uint8_t protocol;
    std::uint8_t cdb2;
    bool secondFails;
    int expected;
  };
  // cdb2 is 0x0C from-drive and 0x04 to-drive, so the 0x08 bit follows the direction. The transfer
  // length stays 0 because no buffer is given.
  for (const Case& c : {Case{kDirFromDrive, 4, 0x0C, false, 1}, Case{kDirToDrive, 5, 0x04, false, 1},
                        Case{kDirFromDrive, 4, 0x0C, true, 0}}) {
    SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
    StageSegment(d);
    sim::Fault refused;
    refused.ataCommand = 0x92;
    refused.sense = sim::Sense{0x05, 0x24, 0x00};
    refused.every = true;
    refused.times = c.secondFails ? 2 : 1;
    d.Sim().AddFault(refused);
    EXPECT_EQ(
        SatAtaCommand(&d.ctx, AtaVendorCommand{.command = 0x92, .direction = c.direction, .features = 0x0F}),
        c.expected)
        << d.Notes();
    auto ata = d.Of(CommandKind::kAtaTaskfile);
    ASSERT_EQ(ata.size(), 2u);
    EXPECT_EQ(ata[0].sat.protocol, 3);
    EXPECT_EQ(ata[1].sat.protocol, c.protocol);
    EXPECT_EQ(ata[1].cdb[2], c.cdb2);
    EXPECT_EQ(ata[1].sat.tLength, 0);
  }
}

// Sense key 0 alone would read as no error, yet ASC 29h must still fail the call. A platform I/O
// error then fails it as well. With faults cleared, the same CDB returns the drive's 512-byte
// identify data.
TEST(ScsiSense, NoSenseKeyWithAsc29IsAFailureAndIoctlFailureIsMinusOne) {
  SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
  std::vector<std::uint8_t> data(512);
  sim::Fault reset;
  reset.ataCommand = 0xEC;
  reset.sense = sim::Sense{0x00, 0x29, 0x00};
  d.Sim().AddFault(reset);
  // A 12-byte CDB whose byte 9 (ECh) the drive decodes as the ATA command; the faults match on
  // that command.
  std::uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00};
  EXPECT_FALSE(ScsiCommandIn(&d.ctx, cdb, 12, data.data(), 512, 10));
  // Only one command reached the drive, so the sense failure was not retried.
  ASSERT_EQ(d.Commands().size(), 1u);
  EXPECT_EQ(d.Commands()[0].senseKey, 0);
  EXPECT_EQ(d.Commands()[0].asc, 0x29);

  sim::Fault ioError;
  ioError.ataCommand = 0xEC;
  ioError.winError = platform::kErrorIoDevice;
  // Clearing first leaves only the I/O error in place for the second call.
  d.Sim().ClearFaults();
  d.Sim().AddFault(ioError);
  EXPECT_FALSE(ScsiCommandIn(&d.ctx, cdb, 12, data.data(), 512, 10));

  d.Sim().ClearFaults();
  EXPECT_TRUE(ScsiCommandIn(&d.ctx, cdb, 12, data.data(), 512, 10));
  EXPECT_EQ(0, std::memcmp(data.data(), d.Drive().AtaIdentifyData().data(), 512));
}

// The boundary is 11000 ms: 10999 ms still gives kDone, while 11000 and above give kTimedOut. The
// drive itself reports success even when the host calls the command timed out.
TEST(ExecTaskfileCommand, AtaCommandTakingElevenSecondsOrMoreIsNotDone) {
  struct Case {
    std::uint32_t delayMs;
    DeviceOutcome expected;
  };
  for (const Case& c : {Case{0, DeviceOutcome::kDone}, Case{10999, DeviceOutcome::kDone},
                        Case{11000, DeviceOutcome::kTimedOut}, Case{12000, DeviceOutcome::kTimedOut}}) {
    SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
    if (c.delayMs != 0) {
      sim::Fault slow;
      slow.ataCommand = 0xEC;
      slow.delayMs = c.delayMs;
      d.Sim().AddFault(slow);
    }
    std::uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00};
    std::vector<std::uint8_t> data(512);
    const std::uint64_t before = d.Sim().NowMs();
    EXPECT_EQ(ExecTaskfileCommand(&d.ctx, true, cdb, 12, data.data(), 512), c.expected) << c.delayMs;
    // The virtual clock moves by exactly the injected delay, so the host adds no wait of its own
    // and no real time passes.
    EXPECT_EQ(d.Sim().NowMs() - before, c.delayMs);
    ASSERT_EQ(d.Commands().size(), 1u);
    EXPECT_TRUE(d.Commands()[0].success);  // the drive itself completed it
    // This IOCTL code differs from the 0x4D030 that AtaTaskfileCommand uses on the same transport.
    EXPECT_EQ(d.Commands()[0].ioctl, 0x4D02Cu);
  }
}

// Sends one identify CDB through the direct ATA path and through SAT; both paths must map a drive
// abort to kDeviceError.
TEST(ExecTaskfileCommand, OutcomesOnBothTransports) {
  std::uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00};
  std::vector<std::uint8_t> data(512);
  {
    SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
    sim::Fault abort;
    abort.ataCommand = 0xEC;
    abort.ataError = sim::kAtaErrorAbort;
    // The drive sets ERR for ECh, so the call reaches the drive and fails there: kDeviceError, not
    // kNotSent.
    d.Sim().AddFault(abort);
    EXPECT_EQ(ExecTaskfileCommand(&d.ctx, true, identify, 12, data.data(), 512),
              DeviceOutcome::kDeviceError);  // ERR set
    sim::Fault io;
    io.ataCommand = 0xEC;
    io.winError = platform::kErrorIoDevice;
    d.Sim().ClearFaults();
    d.Sim().AddFault(io);
    // A platform error on the IOCTL gives kNotSent, yet the drive's log still holds this attempt,
    // making two entries.
    EXPECT_EQ(ExecTaskfileCommand(&d.ctx, true, identify, 12, data.data(), 512), DeviceOutcome::kNotSent);
    ASSERT_EQ(d.Commands().size(), 2u);
    // These values are decoded from the CDB: byte 4 (01h) becomes count, byte 8 (E0h) device and
    // byte 9 (ECh) command.
    EXPECT_EQ(d.Commands()[0].ata.command, 0xEC);
    EXPECT_EQ(d.Commands()[0].ata.count, 1);
    EXPECT_EQ(d.Commands()[0].ata.device, 0xE0);
  }
  {
    SimDrive d(sim::Bus::kAta, {Transport::kSat}, IF_SAT);
    // Over SAT, the first call without a fault gives kDone, and the aborted one gives kDeviceError
    // as on the direct path.
    EXPECT_EQ(ExecTaskfileCommand(&d.ctx, true, identify, 12, data.data(), 512), DeviceOutcome::kDone);
    sim::Fault abort;
    abort.ataCommand = 0xEC;
    abort.ataError = sim::kAtaErrorAbort;
    d.Sim().AddFault(abort);
    EXPECT_EQ(ExecTaskfileCommand(&d.ctx, true, identify, 12, data.data(), 512), DeviceOutcome::kDeviceError);
    ASSERT_EQ(d.Commands().size(), 2u);
    // The drive receives the 12-byte CDB as the host built it, starting A1h, under its own IOCTL
    // code.
    EXPECT_EQ(d.Commands()[0].cdb[0], 0xA1);
    EXPECT_EQ(d.Commands()[0].ioctl, 0x4D014u);
  }
}

// ---------------------------------------------------------------------------
// Storage protocol command
// ---------------------------------------------------------------------------

TEST(StorageProtocolCommand, ShortReadsTransferAPageAndCopyOnlyWhatWasAsked) {
  struct Case {
    std::uint32_t length;
    std::uint32_t transfer;
  };
  for (const Case& c : {Case{100, 4096}, Case{4096, 4096}, Case{5000, 5000}}) {
    SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
    // 8192 bytes, so that index 5000, checked below, stays inside the buffer.
    std::vector<std::uint8_t> data(8192, 0xEE);
    // Opcode 06h with CDW10 = 1, as the drive's decode below confirms.
    const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
    EXPECT_EQ(SendStorageCommand(&d.ctx, NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(),
                                                      c.length, kNvmeFromDrive}),
              1);
    auto admin = d.Of(CommandKind::kNvmeAdmin);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].bytesRequested, c.transfer) << c.length;
    EXPECT_EQ(admin[0].NvmeOpcode(), 0x06);
    EXPECT_EQ(admin[0].Cdw(10), 1u);
    const auto expected = d.Drive().NvmeIdentifyController();
    const std::uint32_t copied = std::min<std::uint32_t>(c.length, 4096);
    EXPECT_EQ(0, std::memcmp(data.data(), expected.data(), copied));
    EXPECT_EQ(data[c.length], 0xEE) << "copied past the caller's length " << c.length;
  }
}

// An I/O error on every try of IOCTL 2DD3C0h leads to three attempts. Two one-second sleeps fall
// between them and none comes after the last, so 2000 ms pass on the virtual clock.
TEST(StorageProtocolCommand, RetriesThreeTimesOneSecondApartOnTheVirtualClock) {
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  std::ostringstream trace;
  d.Sim().TraceTo(&trace);
  sim::Fault fail;
  fail.ioctl = 0x2DD3C0;
  fail.every = true;
  fail.winError = platform::kErrorIoDevice;
  // The id lets FaultStatus report how often this fault fired.
  const int id = d.Sim().AddFault(fail);
  std::vector<std::uint8_t> data(512);
  const NvmeCommand cmd = MakeNvmeCommand(0xFE, 0, 128, 0, 0, 0, 0, 0xA1);
  const std::uint64_t before = d.Sim().NowMs();
  EXPECT_EQ(SendStorageCommand(
                &d.ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 512, kNvmeFromDrive}),
            0);
  EXPECT_EQ(d.Sim().FaultStatus(id).fired, 3u);
  EXPECT_EQ(d.Sim().NowMs() - before, 2000u);
  EXPECT_EQ(d.Sim().SleptMs(), 2000u);
  d.Sim().StopTrace();
  const std::string text = trace.str();
  // Each sleep is a JSON event in the trace. Searching again from at + 1 counts every occurrence
  // of the exact text.
  std::size_t sleeps = 0;
  for (std::size_t at = text.find("\"ev\":\"sleep\",\"ms\":1000"); at != std::string::npos;
       at = text.find("\"ev\":\"sleep\",\"ms\":1000", at + 1)) {
    ++sleeps;
  }
  EXPECT_EQ(sleeps, 2u);

  // The second call going through ends the loop after one back-off.
  d.Sim().ClearFaults();
  // With every false, the test expects the fault to hit only the first attempt. The second attempt
  // goes through after one more 1000 ms sleep, and SleptMs, which counts across calls, reaches
  // 3000.
  fail.every = false;
  d.Sim().AddFault(fail);
  const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
  std::vector<std::uint8_t> page(4096);
  EXPECT_EQ(SendStorageCommand(&d.ctx, NvmeExchange{CopyNvmeCommand(identify.data(), 64), page.data(), 4096,
                                                    kNvmeFromDrive}),
            1);
  EXPECT_EQ(d.Sim().SleptMs(), 3000u);
}

// The IOCTL succeeding is not enough: a command the drive failed (its
// status in ReturnStatus) is retried and then reported as a failure.
TEST(StorageProtocolCommand, DriveErrorInReturnStatusIsAFailure) {
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  sim::Fault status;
  status.nvmeOpcode = 0x06;
  status.every = true;
  status.nvmeStatus = sim::kNvmeInvalidField;
  const int id = d.Sim().AddFault(status);
  const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
  std::vector<std::uint8_t> page(4096);
  EXPECT_EQ(SendStorageCommand(&d.ctx, NvmeExchange{CopyNvmeCommand(identify.data(), 64), page.data(), 4096,
                                                    kNvmeFromDrive}),
            0);
  EXPECT_EQ(d.Sim().FaultStatus(id).fired, 3u);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
}

// The Intel RST driver reports a failed command only in the completion
// entry; it must not pass for success.
TEST(IsrtNvmePassThrough, CompletionStatusIsAFailure) {
  SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
  sim::Fault status;
  status.nvmeOpcode = 0x06;
  status.every = true;
  status.nvmeStatus = sim::kNvmeInvalidField;
  d.Sim().AddFault(status);
  const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
  std::vector<std::uint8_t> page(4096);
  // Zeroed so that any non-zero status bits come from the driver.
  std::uint8_t completion[16] = {};
  EXPECT_EQ(SendIsrtCommand(&d.ctx,
                            NvmeExchange{CopyNvmeCommand(identify.data(), 64), page.data(), 4096,
                                         kNvmeFromDrive, 0, completion},
                            30, 4),
            0);
  // Rebuilds completion dword 3 little-endian from bytes 12–15. Byte 15 is widened to 32 bits
  // before << 24, because as a promoted int a byte of 80h or more would shift into the sign bit.
  // The >> 17 below drops bits 16..0.
  const std::uint32_t dword3 = completion[12] | completion[13] << 8 | completion[14] << 16 |
                               static_cast<std::uint32_t>(completion[15]) << 24;
  EXPECT_NE(dword3 >> 17, 0u);  // the status field the driver handed back
}

// The checked form returns 1 only when the drive's status is success. On a failing status it runs
// exactly the given number of attempts, 4 here, with no sleep between them, unlike
// SendStorageCommand's one-second back-off.
TEST(StorageProtocolCommandChecked, NeedsReturnStatusSuccessAndUsesTheGivenAttempts) {
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  std::vector<std::uint8_t> data(4096, 0);
  const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
  EXPECT_EQ(
      SendStorageCommandChecked(
          &d.ctx, NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(), 4096, kNvmeFromDrive, 0},
          30, 4),
      1);
  EXPECT_EQ(0, std::memcmp(data.data(), d.Drive().NvmeIdentifyController().data(), 4096));

  sim::Fault status;
  status.nvmeOpcode = 0x06;
  status.every = true;
  status.nvmeStatus = sim::kNvmeInvalidField;
  const int id = d.Sim().AddFault(status);
  EXPECT_EQ(
      SendStorageCommandChecked(
          &d.ctx, NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(), 4096, kNvmeFromDrive, 0},
          30, 4),
      0);
  EXPECT_EQ(d.Sim().FaultStatus(id).fired, 4u);
  EXPECT_EQ(d.Sim().SleptMs(), 0u);
}

// ---------------------------------------------------------------------------
// Miniport, bridge, Intel RST
// ---------------------------------------------------------------------------

TEST(NvmeMiniPassThrough, ReturnCodeOneOnEveryAttemptFailsAfterTheGivenAttempts) {
  for (std::uint32_t attempts : {1u, 3u, 4u}) {
    SimDrive d(sim::Bus::kNvme, {Transport::kMiniport}, IF_NVME_MINIPORT);
    sim::Fault rc;
    rc.transport = Transport::kMiniport;
    rc.every = true;
    rc.srbReturnCode = 1;
    const int id = d.Sim().AddFault(rc);
    std::vector<std::uint8_t> data(4096);
    const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
    EXPECT_EQ(SendMiniCommand(&d.ctx,
                              NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(), 4096,
                                           kNvmeFromDrive, 0, nullptr},
                              30, attempts),
              0);
    EXPECT_EQ(d.Sim().FaultStatus(id).fired, attempts);
    auto admin = d.Of(CommandKind::kNvmeAdmin);
    EXPECT_EQ(admin.size(), attempts);
    for (const auto& c : admin) {
      EXPECT_TRUE(c.ioctlOk);  // every DeviceIoControl itself succeeded
      EXPECT_EQ(c.srb.signature, "NvmeMini");
    }
    EXPECT_EQ(d.Sim().OpenHandleCount(), 1u);  // the port was closed again
  }
}

TEST(BridgeNvme, CompletionWithStatusIsAFailure) {
  SimDrive d(sim::Bus::kNvme, {Transport::kBridge}, IF_NVME_BRIDGE);
  std::vector<std::uint8_t> data(4096);
  std::uint8_t completion[16] = {};
  const NvmeCommand identify = MakeNvmeCommand(0x06, 0, 1);
  // A first identify with no fault returns 1, so the later 0 comes from the injected status alone.
  EXPECT_EQ(SendBridgeCommand(&d.ctx,
                              NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(), 4096,
                                           kNvmeFromDrive, 0, completion},
                              30),
            1);

  sim::Fault status;
  status.transport = Transport::kBridge;
  status.nvmeOpcode = 0x06;
  status.nvmeStatus = 0x0001;  // status code 1: completion dword 3 = 00020000h
  d.Sim().AddFault(status);
  EXPECT_EQ(SendBridgeCommand(&d.ctx,
                              NvmeExchange{CopyNvmeCommand(identify.data(), 64), data.data(), 4096,
                                           kNvmeFromDrive, 0, completion},
                              30),
            0);
  // Rebuilt little-endian as above. The 0xFFFE0000 mask drops bits 16..0, so only the field
  // holding status 1 << 17 = 0x00020000 is compared.
  const std::uint32_t dw3 = completion[12] | (completion[13] << 8) | (completion[14] << 16) |
                            (static_cast<std::uint32_t>(completion[15]) << 24);
  EXPECT_EQ(dw3 & 0xFFFE0000u, 0x00020000u);

  // Phases the bridge saw for one exchange: command, data in, completion.
  std::vector<int> phases;
  // Both exchanges in this test leave phases, so only the last three, from the failing exchange,
  // are compared. Entries with a negative bridgePhase are not bridge phases.
  for (const auto& c : d.Commands())
    if (c.bridgePhase >= 0) phases.push_back(c.bridgePhase);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<int>(phases.end() - 3, phases.end()), (std::vector<int>{0, 2, 15}));
}

// A commit with no data uses phase 1 where identify used the data-in phase 2. The value 9 reaches
// the drive as CDW10 of admin opcode 10h.
TEST(BridgeNvme, NoDataCommandUsesTheNoDataPhase) {
  SimDrive d(sim::Bus::kNvme, {Transport::kBridge}, IF_NVME_BRIDGE);
  BridgeNvmeFwCommit(&d.ctx, 9, nullptr);
  std::vector<int> phases;
  for (const auto& c : d.Commands())
    if (c.bridgePhase >= 0) phases.push_back(c.bridgePhase);
  EXPECT_EQ(phases, (std::vector<int>{0, 1, 15}));
  auto admin = d.Of(CommandKind::kNvmeAdmin);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].NvmeOpcode(), 0x10);
  EXPECT_EQ(admin[0].Cdw(10), 9u);
}

// CDW10 puts the dword count minus one above the log id: 4096 / 4 − 1 = 1023 = 3FFh, so 0x03FF <<
// 16 | 0xC1 = 0x03FF00C1, and the namespace is all ones. The storage path sends a property query
// in place of an admin command, with the log id C1h in the low byte of requestValue.
TEST(NvmeGetLogPage, DwordCountInCdw10AndRequestValue) {
  {
    SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
    std::vector<std::uint8_t> page(4096);
    NvmeGetLogPage(&d.ctx, page.data(), 4096, 0xC1, 0, 0, 0, nullptr);
    auto admin = d.Of(CommandKind::kNvmeAdmin);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].NvmeOpcode(), 0x02);
    EXPECT_EQ(admin[0].Cdw(10), 0x03FF00C1u);
    EXPECT_EQ(admin[0].Nsid(), 0xFFFFFFFFu);
    EXPECT_EQ(admin[0].srb.signature, "IntelNvm");
  }
  {
    SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
    std::vector<std::uint8_t> page(4096);
    NvmeGetLogPage(&d.ctx, page.data(), 4096, 0xC1, 0, 0, 0, nullptr);
    auto query = d.Of(CommandKind::kPropertyQuery);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].propertyId, 49u);
    EXPECT_EQ(query[0].queryType, 0u);
    EXPECT_EQ(query[0].protocolType, 3u);
    EXPECT_EQ(query[0].dataType, 2u);
    EXPECT_EQ(query[0].requestValue, 0x00FF00C1u);
    EXPECT_EQ(query[0].requestSubValue, 0u);
  }
}

// The page starts as 0xEE, so a path that returns 1 without writing it fails the comparison. The
// transport name tells which of the four paths failed.
TEST(NvmeGetLogPage, FirmwareSlotLogArrivesOnEveryNvmePath) {
  for (auto [transport, kind] :
       {std::pair{Transport::kStorage, IF_NVME_STORAGE}, std::pair{Transport::kMiniport, IF_NVME_MINIPORT},
        std::pair{Transport::kBridge, IF_NVME_BRIDGE}, std::pair{Transport::kIrst, IF_NVME_IRST}}) {
    SimDrive d(sim::Bus::kNvme, {transport}, kind);
    std::vector<std::uint8_t> page(512, 0xEE);
    EXPECT_EQ(NvmeGetLogPage(&d.ctx, page.data(), 512, 0x03, 0, 0, 0, nullptr), 1)
        << sim::TransportName(transport);
    EXPECT_EQ(page, d.Drive().FirmwareSlotLog()) << sim::TransportName(transport);
  }
}

// The expected slots equal the low three bits of each commit value (9 & 7 = 1, 25 & 7 = 1, 0x0A &
// 7 = 2), while flags stay 0x1 whatever the higher bits hold. The input is 16 bytes with its last
// three left zero.
TEST(StorageFwActivate, FlagsAndSlotFromTheCommitValue) {
  struct Case {
    std::uint32_t value;
    std::uint32_t flags;
    std::uint8_t slot;
  };
  // Activate now (25) or at the next reset (9): the controller flag only,
  // the driver chooses; never switch-to-existing after a download.
  for (const Case& c : {Case{9, 0x1, 1}, Case{25, 0x1, 1}, Case{0x0A, 0x1, 2}}) {
    SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
    std::uint8_t output[16] = {};
    StorageFwActivate(&d.ctx, c.value, output);
    auto activate = d.Of(CommandKind::kStorageFwActivate);
    ASSERT_EQ(activate.size(), 1u) << c.value;
    ASSERT_TRUE(activate[0].hasFirmware);
    EXPECT_EQ(activate[0].firmware.version, 16u);
    EXPECT_EQ(activate[0].firmware.size, 16u);
    EXPECT_EQ(activate[0].firmware.flags, c.flags) << c.value;
    EXPECT_EQ(activate[0].firmware.slot, c.slot) << c.value;
    EXPECT_EQ(activate[0].rawInput.size(), 16u);
    EXPECT_EQ(activate[0].rawInput[13], 0);  // reserved bytes
    EXPECT_EQ(activate[0].rawInput[14], 0);
    EXPECT_EQ(activate[0].rawInput[15], 0);
  }
}

// NvmeMiniFwCommit takes no attempt count. With an I/O error on every try, opcode 10h is sent
// three times, and the first send carries value 25 in CDW10 and a timeout of 30.
TEST(NvmeMiniFwCommit, CommitCarriesTheValueWithThreeAttempts) {
  SimDrive d(sim::Bus::kNvme, {Transport::kMiniport}, IF_NVME_MINIPORT);
  sim::Fault fail;
  fail.nvmeOpcode = 0x10;
  fail.every = true;
  fail.winError = platform::kErrorIoDevice;
  const int id = d.Sim().AddFault(fail);
  EXPECT_EQ(NvmeMiniFwCommit(&d.ctx, 25, nullptr), 0);
  EXPECT_EQ(d.Sim().FaultStatus(id).fired, 3u);
  auto admin = d.Of(CommandKind::kNvmeAdmin);
  ASSERT_EQ(admin.size(), 3u);
  EXPECT_EQ(admin[0].Cdw(10), 25u);
  EXPECT_EQ(admin[0].srb.timeout, 30u);
}

// Driver return code to inject, the result NVMeFwActive_ISRT must give, and the exact message it
// must write.
struct RstActivateCase {
  std::uint32_t returnCode;
  int result;
  const char* text;
};

class RstActivation : public ::testing::TestWithParam<RstActivateCase> {};

// Code 0 installs no fault, so the driver's own success is used. Otherwise the fault fires every
// time, because the call is made twice, the second time without a message buffer.
TEST_P(RstActivation, ReturnCodeGivesResultAndText) {
  const auto& p = GetParam();
  SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
  if (p.returnCode != 0) {
    sim::Fault rc;
    rc.kind = CommandKind::kRstFwActivate;
    rc.every = true;
    rc.srbReturnCode = p.returnCode;
    d.Sim().AddFault(rc);
  }
  char message[256] = {};
  EXPECT_EQ(NVMeFwActive_ISRT(&d.ctx, 1, message), p.result);
  EXPECT_STREQ(message, p.text);
  auto activate = d.Of(CommandKind::kRstFwActivate);
  ASSERT_EQ(activate.size(), 1u);
  EXPECT_EQ(activate[0].srb.signature, "IntelFw ");
  EXPECT_EQ(activate[0].srb.timeout, 30u);
  EXPECT_EQ(activate[0].firmware.function, 3u);
  EXPECT_EQ(activate[0].firmware.slot, 1);

  // Without a message buffer only the result is given.
  EXPECT_EQ(NVMeFwActive_ISRT(&d.ctx, 1, {}), p.result);
}

// Result 1 is plain success and 2 is success that needs a reboot (20h); every other code gives 0.
// Codes 1 and 10h share one text, 2–4 share a parameter-error text, and 6 and 7 have their own.
// Any other code is unexpected and printed in decimal, so 40h shows as 64.
INSTANTIATE_TEST_SUITE_P(
    Table, RstActivation,
    ::testing::Values(
        RstActivateCase{0x00, 1, "NVMeFwActive_ISRT - firmware activate succeeded"},
        RstActivateCase{0x20, 2, "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER"},
        RstActivateCase{0x01, 0, "FirmwareUpgrade - firmware activate, error returned."},
        RstActivateCase{0x10, 0, "FirmwareUpgrade - firmware activate, error returned."},
        RstActivateCase{0x02, 0,
                        "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 2."},
        RstActivateCase{0x03, 0,
                        "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 3."},
        RstActivateCase{0x04, 0,
                        "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 4."},
        RstActivateCase{0x06, 0, "FirmwareUpgrade - firmware activate, slot number invalid."},
        RstActivateCase{0x07, 0, "FirmwareUpgrade - firmware activate, invalid firmware image."},
        RstActivateCase{0x05, 0,
                        "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode 5."},
        RstActivateCase{
            0x40, 0, "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode 64."}));

// A failed IOCTL returns 0 and writes no text, so the caller's buffer keeps its old contents.
TEST(RstActivation, FailedIoctlLeavesNoText) {
  SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
  sim::Fault io;
  io.kind = CommandKind::kRstFwActivate;
  io.winError = platform::kErrorIoDevice;
  d.Sim().AddFault(io);
  char message[128] = "before";
  EXPECT_EQ(NVMeFwActive_ISRT(&d.ctx, 1, message), 0);
  EXPECT_STREQ(message, "before");
}

// code starts at FFFFh, so reading 0 proves the call wrote it. Slot count and entries must match
// the drive's, and slot numbering starts at 1.
TEST(RstFirmware, InformationAndDownloadRequests) {
  SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
  FirmwareSlotInfo info;
  std::uint32_t code = 0xFFFF;
  ASSERT_EQ(IsrtFwGetInfo(&d.ctx, &info, &code), 1);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(info.upgradeSupport, 0);
  EXPECT_EQ(info.slotCount, d.Drive().SlotCount());
  ASSERT_EQ(info.entryCount, d.Drive().SlotCount());
  EXPECT_EQ(info.slots[0].slotNumber, 1);

  std::vector<std::uint8_t> chunk(4096, 0x77);
  // Two 4096-byte chunks at offsets 0 and 1000h of a 2000h-byte image; Notes() says why the drive
  // refused one.
  EXPECT_EQ(IsrtFwDownloadChunk(&d.ctx, chunk.data(), 4096, 0, 0x2000), 1) << d.Notes();
  EXPECT_EQ(IsrtFwDownloadChunk(&d.ctx, chunk.data(), 4096, 0x1000, 0x2000), 1) << d.Notes();
  auto dl = d.Of(CommandKind::kRstFwDownload);
  ASSERT_EQ(dl.size(), 2u);
  EXPECT_EQ(dl[1].firmware.function, 2u);
  EXPECT_EQ(dl[1].firmware.version, 1u);  // request block
  EXPECT_EQ(dl[1].firmware.size, 28u);
  EXPECT_EQ(dl[1].firmware.flags, 1u);
  EXPECT_EQ(dl[1].firmware.offset, 0x1000u);
  EXPECT_EQ(dl[1].firmware.length, 4096u);
  EXPECT_EQ(dl[1].firmware.slot, 0xFF);
  EXPECT_EQ(dl[1].firmware.imageSize, 0x2000u);
  // The SRB length grows with the chunk: 88 + 4096 − 28 = 4156 bytes.
  EXPECT_EQ(dl[1].srb.length, 88u + 4096u - 28u);
  // The drive sees the dword count minus one, 4096 / 4 − 1 = 1023, and the dword offset, 1000h / 4
  // = 400h.
  EXPECT_EQ(dl[1].Cdw(10), 4096u / 4 - 1);  // carried to the drive as Firmware Image Download
  EXPECT_EQ(dl[1].Cdw(11), 0x1000u / 4);

  sim::Fault rc;
  rc.kind = CommandKind::kRstFwDownload;
  rc.srbReturnCode = sim::kFwStatusInvalidImage;
  d.Sim().AddFault(rc);
  // With the invalid-image code injected, the chunk call returns 0.
  EXPECT_EQ(IsrtFwDownloadChunk(&d.ctx, chunk.data(), 4096, 0, 0x1000), 0);
}

// The storage path reports upgrade support 1 and slots numbered 1 and 2. One 4096-byte chunk sent
// to slot 2 at offset 0 must become the drive's staged image, byte for byte.
TEST(StorageFirmware, InformationAndDownloadRequests) {
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  FirmwareSlotInfo info;
  ASSERT_EQ(StorageFwGetInfo(&d.ctx, &info), 1);
  EXPECT_EQ(info.upgradeSupport, 1);
  EXPECT_EQ(info.slotCount, d.Drive().SlotCount());
  ASSERT_EQ(info.entryCount, d.Drive().SlotCount());
  EXPECT_EQ(info.slots[0].slotNumber, 1);
  EXPECT_EQ(info.slots[1].slotNumber, 2);

  std::vector<std::uint8_t> chunk(4096, 0x42);
  ASSERT_EQ(StorageFwDownloadChunk(&d.ctx, 2, 0, chunk.data(), 4096), 1);
  auto dl = d.Of(CommandKind::kStorageFwDownload);
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].firmware.version, 40u);
  EXPECT_EQ(dl[0].firmware.flags, 1u);
  EXPECT_EQ(dl[0].firmware.slot, 2);
  EXPECT_EQ(dl[0].firmware.offset, 0u);
  EXPECT_EQ(dl[0].firmware.length, 4096u);
  EXPECT_EQ(d.Drive().StagedImage(), chunk);
}

// ---------------------------------------------------------------------------
// Identify through every envelope; refusals
// ---------------------------------------------------------------------------

struct EnvelopeCase {
  // name labels test instances and failure messages; bus and transport configure the drive; kind
  // becomes the context's interfaceKind.
  const char* name;
  sim::Bus bus;
  Transport transport;
  std::uint8_t kind;
};

// Two ATA and four NVMe envelopes; several tests walk this table.
const EnvelopeCase kEnvelopes[] = {
    {"sat", sim::Bus::kAta, Transport::kSat, IF_SAT},
    {"ata", sim::Bus::kAta, Transport::kAta, IF_ATA},
    {"storage", sim::Bus::kNvme, Transport::kStorage, IF_NVME_STORAGE},
    {"miniport", sim::Bus::kNvme, Transport::kMiniport, IF_NVME_MINIPORT},
    {"bridge", sim::Bus::kNvme, Transport::kBridge, IF_NVME_BRIDGE},
    {"irst", sim::Bus::kNvme, Transport::kIrst, IF_NVME_IRST},
};

class IdentifyEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

// Each offered transport gets a drive that offers only it, tried with every kind on the same bus.
// Only the matching kind may answer, with data equal to the drive's identify; every other kind
// must return 0. ATA compares the first 512 bytes, NVMe the whole 4096-byte page.
TEST_P(IdentifyEnvelope, AnswersThroughItsOwnEnvelopeOnly) {
  const EnvelopeCase& offered = GetParam();
  for (const EnvelopeCase& tried : kEnvelopes) {
    // Kinds of the other bus are skipped and never tried against this drive.
    if (tried.bus != offered.bus) continue;
    SimDrive d(offered.bus, {offered.transport}, tried.kind);
    std::vector<std::uint8_t> data(4096, 0);
    const int result = IdentifyDevice(&d.ctx, data.data(), 1);
    if (tried.kind == offered.kind) {
      EXPECT_NE(result, 0) << offered.name;
      if (offered.bus == sim::Bus::kAta) {
        EXPECT_EQ(0, std::memcmp(data.data(), d.Drive().AtaIdentifyData().data(), 512)) << offered.name;
      } else {
        EXPECT_EQ(data, d.Drive().NvmeIdentifyController()) << offered.name;
      }
    } else {
      EXPECT_EQ(result, 0) << offered.name << " answered through " << tried.name;
    }
  }
}

// Names each instance after its row's name, such as sat.
INSTANTIATE_TEST_SUITE_P(Table, IdentifyEnvelope, ::testing::ValuesIn(kEnvelopes),
                         [](const auto& info) { return std::string(info.param.name); });

// The miniport, IRST and bridge paths send identify as admin opcode 06h with CDW10 1 and a
// 4096-byte transfer. The storage path sends one property query with dataType 1 and requestValue 1
// instead.
TEST(Identify, NvmeIdentifyFieldsAsTheDriveDecodedThem) {
  for (auto [transport, kind] :
       {std::pair{Transport::kMiniport, IF_NVME_MINIPORT}, std::pair{Transport::kIrst, IF_NVME_IRST},
        std::pair{Transport::kBridge, IF_NVME_BRIDGE}}) {
    SimDrive d(sim::Bus::kNvme, {transport}, kind);
    std::vector<std::uint8_t> data(4096);
    ASSERT_EQ(IdentifyDevice(&d.ctx, data.data(), 1), 1);
    auto admin = d.Of(CommandKind::kNvmeAdmin);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].NvmeOpcode(), 0x06);
    EXPECT_EQ(admin[0].Cdw(10), 1u);
    EXPECT_EQ(admin[0].bytesRequested, 4096u);
  }
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  std::vector<std::uint8_t> data(4096);
  ASSERT_EQ(IdentifyDevice(&d.ctx, data.data(), 1), 1);
  auto query = d.Of(CommandKind::kPropertyQuery);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].dataType, 1u);
  EXPECT_EQ(query[0].requestValue, 1u);
}

// On the direct ATA path, IdentifyDevice issues ECh with count 1, device E0h and low features D0h.
// Flags 0x02 is 28-bit PIO in, per the flag table.
TEST(Identify, AtaIdentifyRegisters) {
  SimDrive d(sim::Bus::kAta, {Transport::kAta}, IF_ATA);
  std::vector<std::uint8_t> data(512);
  ASSERT_NE(IdentifyDevice(&d.ctx, data.data(), 1), 0);
  auto ata = d.Of(CommandKind::kAtaTaskfile);
  ASSERT_EQ(ata.size(), 1u);
  EXPECT_EQ(ata[0].ata.command, 0xEC);
  EXPECT_EQ(ata[0].ata.count, 1);
  EXPECT_EQ(ata[0].ata.features & 0xFF, 0xD0);
  EXPECT_EQ(ata[0].ata.device, 0xE0);
  EXPECT_EQ(ata[0].ataFlags, 0x02);  // 28-bit PIO data-in
}

// For each envelope, every entry point is called twice: with no context, and with a copy of the
// context whose handle is invalid but whose kind still picks the path. Every call must fail, the
// simulator must log nothing, and no port may be opened.
TEST(Refusals, NoContextOrNoHandleMeansNoIo) {
  for (const EnvelopeCase& e : kEnvelopes) {
    SimDrive d(e.bus, {e.transport}, e.kind);
    // A copy, so d.ctx keeps the real handle and SimDrive's destructor still closes it.
    DriveContext closed = d.ctx;
    closed.deviceHandle = platform::kInvalidHandle;
    std::vector<std::uint8_t> data(4096);
    const NvmeCommand cmd = MakeNvmeCommand(0x06, 0, 1);
    std::uint8_t cdb[16] = {0x85};
    AtaTaskfile tf;
    char message[64] = {};
    FirmwareSlotInfo info;
    const DriveContext* contexts[] = {nullptr, &closed};
    for (const DriveContext* ctx : contexts) {
      EXPECT_EQ(IdentifyDevice(ctx, data.data(), 1), 0);
      EXPECT_EQ(NvmeGetLogPage(ctx, data.data(), 512, 2, 0, 0, 0, nullptr), 0);
      EXPECT_FALSE(ScsiCommandIn(ctx, cdb, 16, data.data(), 512, 10));
      EXPECT_EQ(
          AtaTaskfileCommand(ctx, AtaVendorCommand{.command = 0xEC, .buffer = data.data(), .sectors = 1}), 0);
      EXPECT_EQ(SatAtaCommand(ctx, AtaVendorCommand{.command = 0xEC, .buffer = data.data(), .sectors = 1}),
                0);
      EXPECT_EQ(AtaPassThroughIn(ctx, &tf, data.data(), 512, 10), DeviceOutcome::kNotSent);
      EXPECT_EQ(ExecTaskfileCommand(ctx, true, cdb, 12, data.data(), 512), DeviceOutcome::kNotSent);
      EXPECT_EQ(SendStorageCommand(ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2}),
                0);
      EXPECT_EQ(SendStorageCommandChecked(
                    ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2, 0}, 10, 3),
                0);
      EXPECT_EQ(
          SendMiniCommand(
              ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2, 0, nullptr}, 30, 4),
          0);
      EXPECT_EQ(
          SendIsrtCommand(
              ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2, 0, nullptr}, 30, 4),
          0);
      EXPECT_EQ(SendBridgeCommand(
                    ctx, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2, 0, nullptr}, 30),
                0);
      // RouteFor gives no route for the ATA kinds, so SendOnRoute is only tried where a route
      // exists.
      const NvmeRoute* route = RouteFor(e.kind);
      if (route != nullptr) {
        EXPECT_EQ(
            SendOnRoute(ctx, *route, NvmeExchange{CopyNvmeCommand(cmd.data(), 64), data.data(), 4096, 2}), 0);
      }
      EXPECT_EQ(StorageFwActivate(ctx, 9, nullptr), 0);
      EXPECT_EQ(StorageFwGetInfo(ctx, &info), 0);
      EXPECT_EQ(NvmeMiniFwCommit(ctx, 9, nullptr), 0);
      EXPECT_EQ(BridgeNvmeFwCommit(ctx, 9, nullptr), 0);
      EXPECT_EQ(NVMeFwActive_ISRT(ctx, 1, message), 0);
      EXPECT_EQ(IsrtFwDownloadChunk(ctx, data.data(), 512, 0, 512), 0);
      ScsiAddress address;
      EXPECT_FALSE(GetScsiAddress(ctx, &address));
    }
    EXPECT_TRUE(d.Sim().Commands().empty()) << e.name;
    EXPECT_EQ(d.Sim().OpenCount(), 1u) << e.name;  // only the drive itself, no port
  }
}

// The handle is closed without the context knowing. The call must fail at the driver, and the IRST
// path must leave no port handle open. deviceHandle is then set invalid so SimDrive's destructor
// does not close it again.
TEST(Refusals, AClosedHandleFailsAtTheDriver) {
  SimDrive d(sim::Bus::kNvme, {Transport::kIrst}, IF_NVME_IRST);
  platform::CloseDevice(d.ctx.deviceHandle);
  std::vector<std::uint8_t> data(4096);
  EXPECT_EQ(IdentifyDevice(&d.ctx, data.data(), 1), 0);
  EXPECT_EQ(d.Sim().OpenHandleCount(), 0u);  // no port left open either
  d.ctx.deviceHandle = platform::kInvalidHandle;
}

// On a storage drive, IF_AUTO, IF_UNKNOWN and 7 refuse identify and log pages, and the ATA kinds
// refuse NVMe log pages. None of these calls reach the simulator.
TEST(Refusals, KindsAnOperationDoesNotServeTouchNothing) {
  SimDrive d(sim::Bus::kNvme, {Transport::kStorage}, IF_NVME_STORAGE);
  std::vector<std::uint8_t> data(4096);
  for (std::uint8_t kind : {std::uint8_t{IF_AUTO}, std::uint8_t{IF_UNKNOWN}, std::uint8_t{7}}) {
    d.ctx.interfaceKind = kind;
    EXPECT_EQ(IdentifyDevice(&d.ctx, data.data(), 1), 0) << int(kind);
    EXPECT_EQ(NvmeGetLogPage(&d.ctx, data.data(), 4096, 2, 0, 0, 0, nullptr), 0) << int(kind);
  }
  for (std::uint8_t kind : {std::uint8_t{IF_SAT}, std::uint8_t{IF_ATA}}) {
    d.ctx.interfaceKind = kind;
    EXPECT_EQ(NvmeGetLogPage(&d.ctx, data.data(), 4096, 2, 0, 0, 0, nullptr), 0) << int(kind);
  }
  // Not an NVMe path: there is no route to pass a command through.
  for (std::uint8_t kind :
       {std::uint8_t{IF_SAT}, std::uint8_t{IF_ATA}, std::uint8_t{IF_AUTO}, std::uint8_t{IF_UNKNOWN}}) {
    EXPECT_EQ(RouteFor(kind), nullptr) << int(kind);
  }
  EXPECT_TRUE(d.Sim().Commands().empty());
}

// For each NVMe kind, the route must send a plain identify. The drive logs one admin command on
// that entry's transport and returns its identify page.
TEST(NvmeRoute, RoutesToTheExecutorOfTheKind) {
  for (const EnvelopeCase& e : kEnvelopes) {
    if (e.bus != sim::Bus::kNvme) continue;
    SimDrive d(e.bus, {e.transport}, e.kind);
    std::vector<std::uint8_t> data(4096);
    const NvmeExchange x{MakeNvmeCommand(0x06, 0, 1), data.data(), 4096, kNvmeFromDrive};
    const NvmeRoute* route = RouteFor(e.kind);
    ASSERT_NE(route, nullptr) << e.name;
    EXPECT_EQ(SendOnRoute(&d.ctx, route->WithLimits(30, 1), x), 1) << e.name;
    auto admin = d.Of(CommandKind::kNvmeAdmin);
    ASSERT_EQ(admin.size(), 1u) << e.name;
    EXPECT_EQ(admin[0].transport, e.transport) << e.name;
    EXPECT_EQ(data, d.Drive().NvmeIdentifyController()) << e.name;
  }
}

// The path is formatted from the port number. StoragePort holds a second handle while in scope and
// closes it on leaving, taking the count from 2 back to 1.
TEST(ScsiAddressPort, AddressAndPortOfTheDrive) {
  SimDrive d(sim::Bus::kNvme, {Transport::kMiniport}, IF_NVME_MINIPORT);
  ScsiAddress address;
  ASSERT_TRUE(GetScsiAddress(&d.ctx, &address));
  EXPECT_EQ(address.portNumber, 1);  // port = drive number unless configured
  char path[260];
  FormatStoragePortPath(address.portNumber, path);
  EXPECT_STREQ(path, "\\\\.\\Scsi1:");
  {
    StoragePort port(address.portNumber);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(d.Sim().OpenHandleCount(), 2u);
  }
  EXPECT_EQ(d.Sim().OpenHandleCount(), 1u);
}

// Built by hand so the drive gets an address, with port 5 and path id 3 as its first two fields.
// The trace must show the request going to Scsi5:, and byte 29 of the last raw input must hold the
// path id. There is no SimDrive here, so the handle is closed by hand at the end.
TEST(ScsiAddressPort, RequestsGoToTheConfiguredPort) {
  sim::Simulator s;
  sim::DriveConfig config;
  config.bus = sim::Bus::kNvme;
  config.number = 2;
  config.transports = {Transport::kIrst};
  config.address = sim::ScsiAddress{5, 3, 0, 0};
  sim::Drive& drive = s.AddDrive(config);
  sim::Simulator::Guard guard(s);
  DriveContext ctx;
  ctx.deviceHandle = platform::OpenDevice("\\\\.\\PHYSICALDRIVE2");
  ctx.interfaceKind = IF_NVME_IRST;
  std::ostringstream trace;
  s.TraceTo(&trace);
  std::vector<std::uint8_t> data(4096);
  EXPECT_EQ(IdentifyDevice(&ctx, data.data(), 1), 1);
  s.StopTrace();
  EXPECT_NE(trace.str().find("Scsi5:"), std::string::npos);
  // A copy of the drive's log; its last entry is the one checked.
  auto admin = drive.Commands();
  ASSERT_FALSE(admin.empty());
  const auto& last = admin.back();
  ASSERT_GE(last.rawInput.size(), 30u);
  EXPECT_EQ(last.rawInput[29], 3);  // PathId from the address
  platform::CloseDevice(ctx.deviceHandle);
}

// Swaps each pair in place, RQ → QR and N4 → 4N, leaving the fifth byte X, and returns the 4 bytes
// it swapped. Zero length and a null pointer both return 0.
TEST(SwapBytePairs, SwapsWholeWordsAndLeavesAnOddByte) {
  std::uint8_t text[] = {'R', 'Q', 'N', '4', 'X'};
  EXPECT_EQ(SwapBytePairs(text, 5), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 5), "QR4NX");
  EXPECT_EQ(SwapBytePairs(text, 0), 0u);
  EXPECT_EQ(SwapBytePairs(nullptr, 8), 0u);
}

}  // namespace
