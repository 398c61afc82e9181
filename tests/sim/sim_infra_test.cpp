// The simulator around the drives: device paths and handles, the virtual
// clock, faults, the wire trace, the command runner, the text forms and
// the vendor hook.
#include <cJSON.h>

#include <chrono>
#include <sstream>

#include "tests/sim/sim_test_util.h"

namespace simtest {
namespace {

using sim::Transport;

// Adds nothing to SimFixture, so each test works through the fixture's simulator sim_ and its
// helpers OpenDrive, OpenPort, Io, Scsi and Last.
class InfraTest : public SimFixture {};

// --- paths and handles ---------------------------------------------------------

TEST_F(InfraTest, DevicePathsAndHandles) {
  // Drive 1 answers to its disk number and, through volumeLetter, to the volume path "\\.\E:". The
  // second drive, number 12, is reached only through IRST, and that drive is what makes the port
  // path Scsi3: openable.
  sim::DriveConfig nvme = NvmeConfig({Transport::kStorage}, 1);
  nvme.volumeLetter = 'E';
  sim_.AddDrive(nvme);
  sim_.AddDrive(NvmeConfig({Transport::kIrst}, 12));  // port 3 (the address of NvmeConfig)
  // The table pins down the matching rules. The device name compares without case, and the disk
  // number must equal a drive's number with no leading zeros. A port path needs its trailing
  // colon, and a volume path takes the drive's letter in either case. A path without the "\\.\"
  // prefix never opens.
  struct Case {
    const char* path;
    bool opens;
  } cases[] = {
      {"\\\\.\\PHYSICALDRIVE1", true},
      {"\\\\.\\PhysicalDrive1", true},
      {"\\\\.\\PHYSICALDRIVE12", true},
      {"\\\\.\\PHYSICALDRIVE2", false},
      {"\\\\.\\PHYSICALDRIVE01", false},
      {"\\\\.\\PHYSICALDRIVE", false},
      {"\\\\.\\Scsi3:", true},
      {"\\\\.\\SCSI3:", true},
      {"\\\\.\\Scsi1:", false},
      {"\\\\.\\Scsi3", false},
      {"\\\\.\\e:", true},
      {"\\\\.\\F:", false},
      {"PHYSICALDRIVE1", false},
      {"", false},
  };
  // Each failed open must leave file-not-found as the last error. Each handle that did open is
  // closed at once, so the count checked after the loop can reach zero.
  for (const Case& c : cases) {
    platform::Handle h = platform::OpenDevice(c.path);
    EXPECT_EQ(h != platform::kInvalidHandle, c.opens) << c.path;
    if (h == platform::kInvalidHandle)
      EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound) << c.path;
    else
      EXPECT_TRUE(platform::CloseDevice(h));
  }
  // Zero shows that every successful open in the table was matched by a close and that failed
  // opens hold nothing open.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

// A handle is dead after its first close. A second close, and any DeviceIoControl on it, fail with
// invalid-handle, just as the kInvalidHandle sentinel does.
TEST_F(InfraTest, ClosedHandleFailsLikeWindows) {
  sim_.AddDrive(NvmeConfig({Transport::kStorage}));
  platform::Handle h = OpenDrive(1);
  ASSERT_TRUE(platform::CloseDevice(h));
  EXPECT_FALSE(platform::CloseDevice(h));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  std::uint8_t out[8];
  // Preset to 99 so the check below shows that a failing DeviceIoControl writes 0 to the byte
  // count instead of leaving it alone.
  std::uint32_t returned = 99;
  EXPECT_FALSE(platform::DeviceIoControl(h, sim::kIoctlScsiGetAddress, nullptr, 0, out, 8, &returned));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(platform::DeviceIoControl(platform::kInvalidHandle, sim::kIoctlScsiGetAddress, nullptr, 0, out,
                                         8, &returned));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
}

TEST_F(InfraTest, ScsiAddressAndRequestsTheDiskDoesNotServe) {
  sim::Drive& d = sim_.AddDrive(NvmeConfig({Transport::kMiniport}));
  platform::Handle h = OpenDrive(1);
  // The 8-byte SCSI address reply starts with its own length as a little-endian dword, then port
  // and path bytes. A 4-byte output buffer cannot hold it and is refused with insufficient-buffer.
  IoReply a = Io(h, sim::kIoctlScsiGetAddress, {}, 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 8u);
  EXPECT_EQ(R32(a.buffer.data()), 8u);
  EXPECT_EQ(a.buffer[4], 3);  // port
  EXPECT_EQ(a.buffer[5], 2);  // path
  EXPECT_EQ(Last(d).kind, sim::CommandKind::kScsiAddress);
  EXPECT_EQ(Io(h, sim::kIoctlScsiGetAddress, {}, 4).error, platform::kErrorInsufficientBuffer);

  // this NVMe disk is reached only through its port: everything else fails
  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes in;
    std::uint32_t error;
  } cases[] = {
      {"storage protocol command", sim::kIoctlStorageProtocolCommand, ProtocolCommand(NvmeCmd(0xC2), 0, 4096),
       platform::kErrorNotSupported},
      {"protocol data query", sim::kIoctlStorageQueryProperty, ProtocolQuery(1, 1, 0, 4096),
       platform::kErrorNotSupported},
      {"firmware information", sim::kIoctlStorageFirmwareGetInfo, FwGetInfoQuery(),
       platform::kErrorNotSupported},
      {"ATA pass-through", sim::kIoctlAtaPassThrough, Bytes(kAptSize, 0), platform::kErrorInvalidFunction},
      {"miniport request on the disk", sim::kIoctlScsiMiniport, Bytes(200, 0),
       platform::kErrorInvalidFunction},
      {"unknown code", 0x00070000, Bytes(16, 0), platform::kErrorInvalidFunction},
  };
  // Each refused request is still recorded on the drive with ioctlOk false, so Last(d) reflects
  // the row just sent.
  for (auto& c : cases) {
    IoReply r = Io(h, c.code, c.in);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_FALSE(Last(d).ioctlOk) << c.what;
  }
  // SAT on an NVMe disk: invalid command operation code
  Bytes id(512);
  // An ATA PASS-THROUGH(12) carrying command 0xEC, with a one-block read into a 512-byte buffer.
  // The SCSI path answers, but the NVMe drive rejects the ATA command through sense data.
  ScsiReply s = Scsi(h, Bytes{0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0}, 1, id.data(), 512);
  EXPECT_EQ(s.key, 0x05);
  EXPECT_EQ(s.asc, 0x20);
  // the port of a disk that offers no port transport does not exist
  sim_.AddDrive(NvmeConfig({Transport::kStorage}, 4)).MutableConfig().address = sim::ScsiAddress{9, 0, 0, 0};
  EXPECT_EQ(platform::OpenDevice("\\\\.\\Scsi9:"), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

// --- clock -------------------------------------------------------------------------

TEST_F(InfraTest, VirtualClockAdvancesWithoutWaiting) {
  // Both clocks are read before sleeping, so the deltas below measure only the two Sleep calls:
  // 60000 + 1500 = 61500 ms.
  const std::uint32_t t0 = platform::TickCount();
  const std::int64_t u0 = platform::UnixTime();
  const auto real0 = std::chrono::steady_clock::now();
  platform::Sleep(60000);
  platform::Sleep(1500);
  // Two real seconds is far below the 61.5 virtual seconds slept, so passing shows that Sleep
  // returns without blocking.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
  EXPECT_EQ(platform::TickCount() - t0, 61500u);
  // UnixTime moves in whole seconds, so 61500 ms shows as 61.
  EXPECT_EQ(platform::UnixTime() - u0, 61);
  EXPECT_EQ(sim_.SleptMs(), 61500u);
  // NowMs equal to the slept total shows that the fixture's virtual clock started at 0 and that
  // only Sleep moved it.
  EXPECT_EQ(sim_.NowMs(), 61500u);
}

TEST_F(InfraTest, DelayFaultTakesVirtualTime) {
  sim_.AddDrive(AtaConfig());
  platform::Handle h = OpenDrive(0);
  // A delay fault on ATA command 0xEC lets the command complete normally but costs 12000 virtual
  // ms.
  sim::Fault f;
  f.ataCommand = 0xEC;
  f.delayMs = 12000;
  sim_.AddFault(f);
  const std::uint32_t t0 = platform::TickCount();
  Bytes id(512);
  Taskfile t;
  t.command = 0xEC;
  AtaReply r = AtaDirect(h, 2, t, id.data(), 512);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out.command, 0x50);  // completed, late
  // The clock moved by exactly the fault's delay, yet SleptMs stays 0: fault delays advance time
  // without counting as sleeps by the program.
  EXPECT_EQ(platform::TickCount() - t0, 12000u);
  EXPECT_EQ(sim_.SleptMs(), 0u);
}

// --- faults ----------------------------------------------------------------------------

TEST_F(InfraTest, FaultFiresOnTheNthMatchOnly) {
  sim_.AddDrive(AtaConfig());
  platform::Handle h = OpenDrive(0);
  // With nth = 2 the fault matches every 0xEC command but acts only on the second. Its ataError of
  // 0x04 turns that reply's status from 0x50 into 0x51.
  sim::Fault f;
  f.ataCommand = 0xEC;
  f.nth = 2;
  f.ataError = 0x04;
  const int id = sim_.AddFault(f);
  Bytes buf(512);
  Taskfile t;
  t.command = 0xEC;
  std::vector<std::uint8_t> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(AtaDirect(h, 2, t, buf.data(), 512).out.command);
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0x50, 0x51, 0x50, 0x50}));
  // matched counts all four commands that met the fault's filter; fired counts only the one it
  // changed.
  EXPECT_EQ(sim_.FaultStatus(id).matched, 4u);
  EXPECT_EQ(sim_.FaultStatus(id).fired, 1u);
}

TEST_F(InfraTest, FaultEveryMatchLimitedTimes) {
  sim_.AddDrive(NvmeConfig({Transport::kStorage}));
  platform::Handle h = OpenDrive(1);
  std::string error;
  // Text form of a fault. "every" with nth=2 fires from the second match on, and times=2 stops it
  // after two firings. Five property queries therefore give ok, fail, fail, ok, ok, and win=1117
  // is the Windows error of each failing call.
  ASSERT_TRUE(sim_.AddFault("ioctl=0x2D1400,every,nth=2,times=2,win=1117", &error)) << error;
  std::vector<bool> results;
  for (int i = 0; i < 5; ++i)
    results.push_back(Io(h, sim::kIoctlStorageQueryProperty, ProtocolQuery(1, 1, 0, 4096)).ok);
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, true, true}));
  // As on Windows, the calls that went through leave the last error as the
  // failed one set it.
  EXPECT_EQ(platform::LastError(), 1117u);
}

TEST_F(InfraTest, FaultEffectsPerTransport) {
  // Three drives on separate routes. The miniport NVMe drive sits at port 3, the RST NVMe drive is
  // moved to port 5 so the two ports differ, and a SAT ATA drive is numbered 3.
  sim::Drive& mini = sim_.AddDrive(NvmeConfig({Transport::kMiniport}, 1));
  sim::DriveConfig rstCfg = NvmeConfig({Transport::kIrst}, 2);
  rstCfg.address = sim::ScsiAddress{5, 0, 0, 0};
  sim::Drive& rst = sim_.AddDrive(rstCfg);
  sim::Drive& ata = sim_.AddDrive(AtaConfig({Transport::kSat}, 3));

  // NVMe status: the miniport fails the request, RST reports it in the completion
  sim::Fault status;
  // One fault matches NVMe opcode 0x06 on every command and sets NVMe status 0x0006; each
  // transport surfaces that status in its own way.
  status.nvmeOpcode = 0x06;
  status.every = true;
  status.nvmeStatus = 0x0006;
  sim_.AddFault(status);
  MiniRequest m = NvmeMini(NvmeCmd(0x06, 0, 1), 2, {}, 4096);
  // On the miniport route an NVMe error fails the IOCTL with io-device error, and the drive's log
  // marks the command as faulted.
  IoReply r1 = SendMini(OpenPort(3), m);
  EXPECT_FALSE(r1.ok);
  EXPECT_EQ(r1.error, platform::kErrorIoDevice);
  EXPECT_TRUE(Last(mini).faulted);
  IoReply r2 = Io(OpenPort(5), sim::kIoctlScsiMiniport, IntelNvm(NvmeCmd(0x06, 0, 1), 0, 4096));
  ASSERT_TRUE(r2.ok);
  // RST hands the status back inside a successful IOCTL. Completion dword 3 sits at 96 + 12 in the
  // reply, and its bits from 17 up hold the injected 0x0006.
  EXPECT_EQ(R32(&r2.buffer[96 + 12]) >> 17, 0x0006u);
  EXPECT_FALSE(Last(rst).success);

  // SRB ReturnCode
  sim_.ClearFaults();
  // The SRB fault on the RST firmware-info request lands in the SRB ReturnCode dword at offset 20,
  // while the IOCTL itself goes through.
  ASSERT_TRUE(sim_.AddFault("kind=rst-fw-info,srb=0x40", nullptr));
  EXPECT_EQ(R32(&Io(OpenPort(5), sim::kIoctlScsiMiniport, IntelFw(1, 0, 4096)).buffer[20]), 0x40u);

  // sense on SAT
  ASSERT_TRUE(sim_.AddFault("transport=sat,sense=3/11/4", nullptr));
  Bytes id(512);
  ScsiReply s =
      Scsi(OpenDrive(3), Bytes{0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0}, 1, id.data(), 512);
  EXPECT_EQ(s.key, 0x03);
  EXPECT_EQ(s.asc, 0x11);
  EXPECT_EQ(s.ascq, 0x04);
  EXPECT_TRUE(Last(ata).faulted);

  // an effect the transport cannot express fails the IOCTL
  sim_.ClearFaults();
  // SAT has no SRB ReturnCode that could carry srb=1, so the whole IOCTL fails with io-device
  // error instead.
  ASSERT_TRUE(sim_.AddFault("transport=sat,srb=1", nullptr));
  EXPECT_EQ(
      Scsi(OpenDrive(3), Bytes{0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0}, 1, id.data(), 512).error,
      platform::kErrorIoDevice);

  // opening a path
  ASSERT_TRUE(sim_.AddFault("kind=open,path=\\\\.\\scsi5:,win=5", nullptr));
  EXPECT_EQ(platform::OpenDevice("\\\\.\\Scsi5:"), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
}

TEST_F(InfraTest, FaultMatchesVendorSubCodeAndPredicate) {
  sim::Drive& d = sim_.AddDrive(AtaConfig({Transport::kAta}));
  platform::Handle h = OpenDrive(0);
  // The fault needs two things at once: sub-code 0xA5 and the predicate count == 8. The current
  // taskfile stays the same across both calls, so the previous taskfile's lbaMid alone decides. A
  // value of 0xA5 fails the call with semaphore timeout, and 0xA6 passes.
  sim::Fault f;
  f.subCode = 0xA5;
  f.winError = platform::kErrorSemTimeout;
  f.every = true;
  // The predicate sees the whole decoded command, so it can test a register that the field
  // matchers do not cover.
  f.predicate = [](const sim::DecodedCommand& c) { return c.ata.count == 8; };
  sim_.AddFault(f);
  Bytes data(4096);
  Taskfile cur;
  cur.count = 8;
  cur.command = 0xFD;
  Taskfile prev{};
  prev.lbaMid = 0xA5;
  AtaReply r =
      SendApt(h, sim::kIoctlAtaPassThroughDirect, AptDirectBuffer(0x0C, cur, data.data(), 4096, &prev));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, platform::kErrorSemTimeout);
  prev.lbaMid = 0xA6;
  EXPECT_TRUE(
      SendApt(h, sim::kIoctlAtaPassThroughDirect, AptDirectBuffer(0x0C, cur, data.data(), 4096, &prev)).ok);
  // Entries 0 and 1 are the two pass-through calls in order, which shows that opening the drive
  // recorded no command on it.
  EXPECT_FALSE(d.Commands()[0].ioctlOk);
  EXPECT_TRUE(d.Commands()[1].ioctlOk);
}

TEST(FaultText, ParsesAndRefuses) {
  // ParseFault reads comma-separated key=value pairs into the given Fault. Numbers may be hex with
  // 0x or decimal, as delay=250 gives 250 ms.
  sim::Fault f;
  std::string error;
  ASSERT_TRUE(sim::ParseFault("transport=irst,nvme=0x10,nth=3,nvme_status=0x107,delay=250", &f, &error))
      << error;
  EXPECT_EQ(f.transport, Transport::kIrst);
  EXPECT_EQ(f.nvmeOpcode, 0x10);
  EXPECT_EQ(f.nth, 3u);
  EXPECT_EQ(f.nvmeStatus, 0x107);
  EXPECT_EQ(f.delayMs, 250u);
  // The same Fault is reused across parses, so only the fields each new text sets are checked.
  ASSERT_TRUE(sim::ParseFault("ata=0x92,features=3,ata_error=0x04,ata_status=0x41", &f, &error));
  EXPECT_EQ(f.ataError, 0x04);
  EXPECT_EQ(f.ataStatus, 0x41);
  // kind selects a request class, and sense takes three slash-separated hex parts, so "5/24/0"
  // gives ASC 0x24.
  ASSERT_TRUE(sim::ParseFault("kind=storage-fw-download,sense=5/24/0", &f, &error));
  EXPECT_EQ(f.sense->asc, 0x24);
  // Every bad text but the first carries an effect (win=1 or delay=1), so each is refused for its
  // other key. Those keys are an unknown key, an ATA opcode above one byte, an unknown transport,
  // nth of 0, a two-part sense and an unknown kind. "ata=0x92" has a match but no effect. Every
  // refusal must fill error.
  for (const char* bad : {"ata=0x92", "bogus=1,win=1", "ata=0x192,win=1", "transport=usb,win=1",
                          "nth=0,win=1", "sense=5/24,delay=1", "kind=nothing,win=1"}) {
    EXPECT_FALSE(sim::ParseFault(bad, &f, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(DriveText, ParsesAndRefuses) {
  sim::DriveConfig c;
  std::string error;
  // Drive texts use the same key=value form. Transports join with '+', a bare flag such as slot1ro
  // switches an option on, and awr=0 clears activationWithoutReset.
  ASSERT_TRUE(sim::ParseDriveConfig(
      "model=QRN4T256B,family=TK1202,bus=nvme,transports=storage+irst,number=1,path=2,slots=3,slot1ro,awr=0",
      &c, &error))
      << error;
  EXPECT_EQ(c.model, "QRN4T256B");
  EXPECT_EQ(c.family, "TK1202");
  EXPECT_EQ(c.transports, (std::set<Transport>{Transport::kStorage, Transport::kIrst}));
  EXPECT_EQ(c.number, 1);
  // With no explicit address, the effective address here has port 1 and takes its path from
  // path=2.
  EXPECT_EQ(c.EffectiveAddress().port, 1);
  EXPECT_EQ(c.EffectiveAddress().pathId, 2);
  EXPECT_EQ(c.nvme.slotCount, 3);
  EXPECT_TRUE(c.nvme.slot1ReadOnly);
  EXPECT_FALSE(c.nvme.activationWithoutReset);
  // Values may contain spaces, as the model does. word235 sets that identify word on the ATA
  // model, and dlmc=0 turns downloadMicrocodeEnabled off.
  ASSERT_TRUE(
      sim::ParseDriveConfig("model=SIMSYS SSD 512GB,bus=ata,number=0,word235=200,dlmc=0", &c, &error));
  EXPECT_EQ(c.bus, sim::Bus::kAta);
  EXPECT_EQ(c.ata.word235, 200);
  EXPECT_FALSE(c.ata.downloadMicrocodeEnabled);
  // Refused: an unknown bus, an unknown transport inside a list, a non-numeric number, a slot
  // count of 9, an unknown key and an image path that cannot be read.
  for (const char* bad : {"bus=scsi", "transports=storage+usb", "number=x", "slots=9", "colour=red",
                          "image=/nonexistent/file.bin"}) {
    EXPECT_FALSE(sim::ParseDriveConfig(bad, &c, &error)) << bad;
  }
}

// --- trace ------------------------------------------------------------------------------

TEST_F(InfraTest, TraceIsJsonLines) {
  sim_.AddDrive(AtaConfig());
  std::ostringstream trace;
  // The trace writes one JSON object per line into the stream until StopTrace. The steps below
  // produce each kind of event, so the loop can check their fields.
  sim_.TraceTo(&trace);
  platform::Handle h = OpenDrive(0);
  Bytes id(512);
  Taskfile t;
  t.command = 0xEC;
  AtaDirect(h, 2, t, id.data(), 512);
  Io(h, sim::kIoctlScsiGetAddress, {}, 8);
  platform::Sleep(200);
  platform::CloseDevice(h);
  // No drive 9 exists, so this open fails and writes a second "open" event with ok false and err
  // 2, the file-not-found code.
  platform::OpenDevice("\\\\.\\PHYSICALDRIVE9");
  sim_.StopTrace();

  std::istringstream lines(trace.str());
  std::string line;
  std::vector<std::string> events;
  long long lastSeq = 0;
  while (std::getline(lines, line)) {
    cJSON* j = cJSON_Parse(line.c_str());
    ASSERT_NE(j, nullptr) << line;
    const cJSON* ev = cJSON_GetObjectItemCaseSensitive(j, "ev");
    ASSERT_TRUE(cJSON_IsString(ev)) << line;
    events.push_back(ev->valuestring);
    // The first line must be "start" and report the pointer width; every later line must carry a
    // seq that grows strictly.
    if (events.size() == 1) {
      EXPECT_STREQ(ev->valuestring, "start");
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "ptr_bits")->valueint, platform::kPointerBits);
    } else {
      const cJSON* seq = cJSON_GetObjectItemCaseSensitive(j, "seq");
      ASSERT_TRUE(cJSON_IsNumber(seq)) << line;
      EXPECT_GT(static_cast<long long>(seq->valuedouble), lastSeq);
      lastSeq = static_cast<long long>(seq->valuedouble);
    }
    if (events.back() == "ioctl") {
      const cJSON* code = cJSON_GetObjectItemCaseSensitive(j, "code");
      ASSERT_TRUE(cJSON_IsString(code));
      // Ten characters is "0x" followed by the eight hex digits of the IOCTL code.
      EXPECT_EQ(std::string(code->valuestring).size(), 10u);
      EXPECT_TRUE(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(j, "ok")));
      EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(j, "err")));
      EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j, "in")));
      EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j, "out")));
      // For the ATA pass-through direct call, "data" holds, in hex, the bytes the drive put in the
      // caller's buffer. "in" holds the request block at two hex characters per byte, hence
      // kAptSize * 2.
      if (std::string(code->valuestring) == "0x0004D030") {
        const cJSON* data = cJSON_GetObjectItemCaseSensitive(j, "data");
        ASSERT_TRUE(cJSON_IsString(data));
        EXPECT_EQ(std::string(data->valuestring), sim::HexString(id));  // what the drive returned
        EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(j, "in")->valuestring).size(), kAptSize * 2);
      }
    }
    if (events.back() == "sleep") {
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "ms")->valueint, 200);
    }
    // The size check skips the first open, which succeeded.
    if (events.back() == "open" && events.size() > 2) {
      EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(j, "ok")));
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "err")->valueint, 2);
    }
    cJSON_Delete(j);
  }
  // The full order is: start, the drive open, the two IOCTLs, the 200 ms sleep, the close, and the
  // failed open.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "open", "ioctl", "ioctl", "sleep", "close", "open"}));
}

// --- command runner ------------------------------------------------------------------------

TEST_F(InfraTest, CommandRunnerAnswersTheDiskQueries) {
  // The runner answers its two fixed query command lines from the simulated drives, one
  // CRLF-terminated line per drive, here drive 0 before drive 12. Any other command yields an open
  // reader with no lines.
  sim_.AddDrive(AtaConfig({Transport::kSat}, 0));
  sim_.AddDrive(NvmeConfig({Transport::kStorage}, 12));
  // The EXPECT_NE inside the reader means that even an unknown command must return a non-null
  // reader.
  auto read = [](const char* command) {
    std::vector<std::string> lines;
    auto reader = platform::PipeOpen(command);
    EXPECT_NE(reader, nullptr);
    char buf[4096];
    while (reader && reader->ReadLine(buf, sizeof buf)) lines.push_back(buf);
    return lines;
  };
  EXPECT_EQ(read(sim::SimCommandRunner::kDeviceIdQuery),
            (std::vector<std::string>{"\\\\.\\PHYSICALDRIVE0\r\n", "\\\\.\\PHYSICALDRIVE12\r\n"}));
  EXPECT_EQ(read(sim::SimCommandRunner::kModelQuery),
            (std::vector<std::string>{"SIMSYS SSD 512GB\r\n", "QRN4T256B\r\n"}));
  EXPECT_TRUE(read("powershell -Command \"Get-Disk\"").empty());
  // short reads continue the line, like fgets
  auto reader = platform::PipeOpen(sim::SimCommandRunner::kModelQuery);
  char small[8];
  ASSERT_TRUE(reader->ReadLine(small, sizeof small));
  EXPECT_STREQ(small, "SIMSYS ");
}

TEST(CommandRunner, PauseReadsOneKeyAndRestartIsNeverRun) {
  // The runner gets its own Simulator and uses temporary files as console output and input. "xy"
  // is the pending keyboard input.
  sim::Simulator s;
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::tmpfile();
  ASSERT_TRUE(out && in);
  std::fputs("xy", in);
  std::rewind(in);
  sim::SimCommandRunner runner(s, out, in);
  // pause consumes one character and prints its prompt. The shutdown line returns 0 without being
  // carried out, and the unknown command returns nonzero.
  EXPECT_EQ(runner.Shell("pause"), 0);
  EXPECT_EQ(std::fgetc(in), 'y');  // exactly one character consumed
  EXPECT_EQ(runner.Shell("shutdown /r /t 0"), 0);
  EXPECT_NE(runner.Shell("format c:"), 0);
  // Rewinding lets the text the runner wrote, the prompt and the "not carried out" notice, be read
  // back.
  std::rewind(out);
  char text[256] = {};
  ASSERT_GT(std::fread(text, 1, sizeof text - 1, out), 0u);
  EXPECT_NE(std::string(text).find("Press any key to continue . . . "), std::string::npos);
  EXPECT_NE(std::string(text).find("not carried out"), std::string::npos);
  // Every command line is recorded in order, whether it ran, was skipped or was refused.
  EXPECT_EQ(runner.CommandLines(), (std::vector<std::string>{"pause", "shutdown /r /t 0", "format c:"}));
  std::fclose(out);
  std::fclose(in);
}

// --- vendor hook --------------------------------------------------------------------

class EchoPersonality : public sim::Personality {
 public:
  // The family name under which the personality is registered; a DriveConfig whose family equals
  // it gets this personality.
  std::string Family() const override { return "ECHO01"; }
  // Attach runs when the drive is added, so the drive already reports ECHOREV1 straight after
  // AddDrive.
  void Attach(sim::Drive& drive) override { drive.SetFirmwareRevision("ECHOREV1"); }
  sim::AtaResult HandleAta(sim::Drive&, sim::AtaCommand& cmd) override {
    // A default-built result leaves the command to the drive model; only reads with command 0xFC
    // are taken here.
    if (cmd.regs.command != 0xFC || cmd.direction != sim::Direction::kFromDevice) return {};
    // The buffer must hold exactly count sectors of 512 bytes. A count of 2 needs 1024 bytes, and
    // any other size aborts.
    if (cmd.data.size() != cmd.regs.count * 512u) return sim::AtaResult::Abort();
    // Byte i becomes the sub-code plus i, truncated to 8 bits, so sub-code 0x30 gives 0x30, 0x31,
    // … with 0x35 at index 5.
    for (std::size_t i = 0; i < cmd.data.size(); ++i)
      cmd.data[i] = static_cast<std::uint8_t>(cmd.regs.SubCode() + i);
    return sim::AtaResult::Ok();
  }
  sim::NvmeResult HandleNvme(sim::Drive&, sim::NvmeCommand& cmd) override {
    // Only vendor opcode 0xC2 is answered: the data is filled with 0xC2 and the command completes
    // with dword 0 = 0x1234.
    if (cmd.Opcode() != 0xC2) return {};
    std::fill(cmd.data.begin(), cmd.data.end(), 0xC2);
    return sim::NvmeResult::Ok(0x1234);
  }
  // Marks byte 3072 of the identify data so a test can tell that the patch ran.
  void PatchNvmeIdentify(sim::Drive&, std::span<std::uint8_t> data) override { data[3072] = 0xEE; }
  // Images are accepted only when their first byte is 0x7F.
  bool AcceptImage(sim::Drive&, std::span<const std::uint8_t> image) override { return image[0] == 0x7F; }
  // The revision is "IMG" plus the image length in bytes, so a 4096-byte image runs as IMG4096.
  std::optional<std::string> RevisionOfImage(sim::Drive&, std::span<const std::uint8_t> image) override {
    return std::string("IMG") + std::to_string(image.size());
  }
};

TEST_F(InfraTest, PersonalityReceivesWhatTheModelDoesNotHandle) {
  // The factory must be registered before drives with family ECHO01 are added, since Attach runs
  // during AddDrive.
  ASSERT_TRUE(sim::RegisterPersonality(
      "ECHO01", [](const sim::DriveConfig&) { return std::make_unique<EchoPersonality>(); }));
  sim::DriveConfig a = AtaConfig({Transport::kSat});
  a.family = "ECHO01";
  sim::Drive& ata = sim_.AddDrive(a);
  ASSERT_NE(ata.PersonalityAs<EchoPersonality>(), nullptr);
  EXPECT_EQ(ata.FirmwareRevision(), "ECHOREV1");
  // FCh sub-code 30h through SAT (16): the personality fills the data
  Bytes data(1024);
  // 0x85 is ATA PASS-THROUGH(16). Byte 1 holds protocol 4 above the extend bit, and the count of 2
  // in byte 6 matches the 1024-byte buffer. Byte 9 carries sub-code 0x30, and byte 14 carries the
  // command 0xFC.
  Bytes cdb(16, 0);
  cdb[0] = 0x85;
  cdb[1] = (4 << 1) | 1;
  cdb[2] = 0x0E;
  cdb[6] = 2;
  cdb[9] = 0x30;
  cdb[13] = 0xE0;
  cdb[14] = 0xFC;
  ScsiReply r = Scsi(OpenDrive(0), cdb, 1, data.data(), 1024);
  ASSERT_EQ(r.status, 0);
  // data[5] = 0x30 + 5 = 0x35, the personality's fill pattern.
  EXPECT_EQ(data[0], 0x30);
  EXPECT_EQ(data[5], 0x35);
  // a command neither the model nor the personality knows is aborted
  cdb[14] = 0xFB;
  EXPECT_EQ(Scsi(OpenDrive(0), cdb, 1, data.data(), 1024).key, 0x0B);

  sim::DriveConfig n = NvmeConfig({Transport::kStorage});
  n.family = "ECHO01";
  sim::Drive& nvme = sim_.AddDrive(n);
  platform::Handle h = OpenDrive(1);
  // The NVMe drive, number 1, gets the same personality. The protocol command reply holds
  // ReturnStatus at 16, completion dword 0 at 64 and the returned data from 144.
  IoReply v = Io(h, sim::kIoctlStorageProtocolCommand, ProtocolCommand(NvmeCmd(0xC2, 0, 1024), 0, 4096));
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(R32(&v.buffer[16]), 1u);       // ReturnStatus success
  EXPECT_EQ(R32(&v.buffer[64]), 0x1234u);  // completion dword 0
  EXPECT_EQ(v.buffer[144], 0xC2);
  IoReply id = Io(h, sim::kIoctlStorageQueryProperty, ProtocolQuery(1, 1, 0, 4096));
  // Identify data starts 48 bytes into the property query reply, so the patched byte is at 48 +
  // 3072.
  EXPECT_EQ(id.buffer[48 + 3072], 0xEE);
  // the personality vetoes images and names their revision
  Bytes bad = Pattern(4096, 0);
  // Only byte 0 is changed, to steer the veto: the download is taken whatever its content, and the
  // refusal comes at activation.
  bad[0] = 0;
  ASSERT_TRUE(Io(h, sim::kIoctlStorageFirmwareDownload, FwDownload(bad, 0, 4096)).ok);
  EXPECT_FALSE(Io(h, sim::kIoctlStorageFirmwareActivate, FwActivate(1)).ok);
  Bytes good = bad;
  good[0] = 0x7F;
  ASSERT_TRUE(Io(h, sim::kIoctlStorageFirmwareDownload, FwDownload(good, 0, 4096)).ok);
  ASSERT_TRUE(Io(h, sim::kIoctlStorageFirmwareActivate, FwActivate(1)).ok);
  // The accepted image runs, and its revision comes from RevisionOfImage: "IMG" + 4096.
  EXPECT_EQ(nvme.RunningImage(), good);
  EXPECT_EQ(nvme.FirmwareRevision(), "IMG4096");
}

TEST(Layouts, PointerSizedRequestBlocks) {
  // the layouts the simulator decodes must be those of this process
  sim::Simulator s;
  sim::DriveConfig c = AtaConfig({Transport::kSat});
  // This test runs without the fixture. The platform calls after the Guard reach s, as the
  // successful open shows.
  s.AddDrive(c);
  sim::Simulator::Guard g(s);
  platform::Handle h = platform::OpenDevice("\\\\.\\PHYSICALDRIVE0");
  Bytes id(512);
  Bytes cdb{0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  Bytes b = SptdBuffer(cdb, 1, id.data(), 512);
  // The SPTD block's Length field is the structure size in this process: 56 bytes with 64-bit
  // pointers and 44 with 32-bit. The simulator has to decode the same layout to answer.
  EXPECT_EQ(R16(&b[0]), k64 ? 56 : 44);
  ScsiReply r = SendSptd(h, b);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 512u);
  // ATA identify strings store each character pair high byte first, so the revision's first
  // character, whose field starts at byte 46, sits at byte 47.
  EXPECT_EQ(id[46 + 1], 'A');  // "ATAREV01", high byte first
}

}  // namespace
}  // namespace simtest
