// The whole update run (FwUpdateProc::Run with the real command-set
// factory) against simulated TK1202-family drives, and the demo package
// against the drive zentrafw-sim simulates by default.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "tests/family1202/family1202_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace tk1202_test {
namespace {

class RunTest : public family_test::UpdateRunTest<Tk1202Test> {
 protected:
  RunTest() : UpdateRunTest("TK1202") {}
};

TEST_F(RunTest, FactoryServesTheFamily) {
  for (std::uint32_t type : {14u, 15u, 16u}) {
    std::unique_ptr<CPrivateCmd> command(CreateCommandSet(type));
    EXPECT_NE(dynamic_cast<CPrivateCMD1202*>(command.get()), nullptr) << type;
    EXPECT_EQ(command->commitOption, 1u);
  }
}

struct RunCase {
  sim::Transport transport;
  int interfaceKind;
  std::uint8_t standardPath;
};

class RunPathTest : public RunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunPathTest, UpdatesAndReportsSuccess) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive({r.transport});
  const auto image = FamilyImage(3 * 4096 + 2048, "ZS03");
  const std::string path = WritePackage({FamilyEntry(image, "TK1202", r.standardPath)});

  const Captured c = Run(path);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "interface is " + std::to_string(r.interfaceKind) +
                       ".\n"
                       "Current fw reversion:ZS01    \n" +
                       kPackageSuccess +
                       "\rupdate fw to 1 success\n"
                       "success\n"
                       "\n");
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "ZS03    ");
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RunPathTest,
                         testing::Values(RunCase{sim::Transport::kStorage, 2, 1},
                                         RunCase{sim::Transport::kIrst, 5, 1},
                                         RunCase{sim::Transport::kBridge, 4, 0},
                                         RunCase{sim::Transport::kMiniport, 3, 1}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           return std::string(sim::TransportName(info.param.transport));
                         });

TEST_F(RunTest, VersionQueryAndFailureCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  const auto before = drive.RunningImage();
  proc_.queryVersion = 1;
  const std::string path = WritePackage({FamilyEntry(FamilyImage(20000, "ZS03"), "TK1202", 1, {"ZS02"})});

  const Captured c = Run(path);

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(
      c.out,
      "interface is 2.\n"
      "Current fw reversion:ZS01    \n"
      "Current fw version:ZS01        \n"
      "update progress:10%\rupdate progress:40%"
      "\nError: 8 update file can not update current fw(Current flashname=SIMFLASH.S01,fwRever=ZS01    ).\n"
      "\n"
      "update fw to 1 errcode=8\n"
      "\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(RunTest, PackageLoadFailureIsTheRunsErrorCode) {
  AddDrive({sim::Transport::kStorage});
  const Captured c = Run((dir_ / "none.pkg").string());
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out,
            "interface is 2.\n"
            "Current fw reversion:ZS01    \n"
            "\nError:2 Read Update file error.\n"
            "update fw to 1 errcode=2\n"
            "\n");
}

// The number in a failure line names that failure's own cause, never an
// errno or last error some earlier step left behind.
struct CauseCase {
  const char* name;
  sim::Transport transport;
  const char* fault;  // sim::ParseFault text
  bool queryVersion;
  std::string line;
};

class CauseTest : public RunTest, public testing::WithParamInterface<CauseCase> {};

TEST_P(CauseTest, FailureLineNamesTheCause) {
  const CauseCase& k = GetParam();
  AddDrive({k.transport});
  std::string error;
  ASSERT_TRUE(sim_.AddFault(k.fault, &error)) << error;
  proc_.queryVersion = k.queryVersion;
  const std::string path = WritePackage({FamilyEntry(FamilyImage(3 * 4096, "ZS03"), "TK1202", 1)});
  // What the steps before the run may leave behind.
  errno = ENOENT;
  platform::SetLastError(platform::kErrorFileNotFound);

  const Captured c = Run(path);

  EXPECT_EQ(c.result, -1);
  EXPECT_THAT(c.out, testing::HasSubstr(k.line));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CauseTest,
    testing::Values(
        // No transport reaches the drive: no such device.
        CauseCase{"NoTransport", sim::Transport::kStorage, "transport=storage,every,win=31", false,
                  "interface is 255.\nGet fw reversion error(errno=" + std::to_string(ENODEV) + ")\n"},
        // The revision query itself is refused by Windows.
        CauseCase{"RevisionRefused", sim::Transport::kStorage, "ioctl=0x2D1400,nth=2,win=5", false,
                  "Get fw reversion error(errno=" + std::to_string(EACCES) + ")\n"},
        // The drive fails the version query inside a completed request.
        CauseCase{"VersionFailedByTheDrive", sim::Transport::kStorage, "ioctl=0x2DD3C0,every,nvme_status=0x2",
                  true, "Get fw version error(errno=" + std::to_string(EIO) + ")\n"},
        // The drive fails a download behind the USB bridge: the bridge
        // reports it only in the NVMe completion.
        CauseCase{"BridgeDownloadFailedByTheDrive", sim::Transport::kBridge,
                  "nvme=0x11,every,nvme_status=0x107", false, "Send download cmd error, errcode=1117"}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The demo package against zentrafw-sim's default drive
// ---------------------------------------------------------------------------

#ifdef ZF_DEMO_PACKAGE_PATH
TEST_F(RunTest, DemoPackageUpdatesTheDefaultSimulatedDrive) {
  // What zentrafw-sim simulates without drive options: a QRN4T256B of the
  // TK1202 family as PHYSICALDRIVE1, default identity and transports.
  sim::DriveConfig config;
  config.model = "QRN4T256B";
  config.family = "TK1202";
  config.number = 1;
  sim::Drive& drive = sim_.AddDrive(config);
  drive_ = &drive;
  guard_ = std::make_unique<sim::Simulator::Guard>(sim_);

  const Captured c = Run(ZF_DEMO_PACKAGE_PATH);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, std::string("interface is 2.\nCurrent fw reversion:ZS01    \n") + kPackageSuccess +
                       "\rupdate fw to 1 success\nsuccess\n\n");
  // The drive runs exactly the demo image and reports its version.
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0, count = 0, header = 0;
  std::vector<std::uint8_t> entries(kPackageEntryAreaSize);
  ASSERT_EQ(LoadPackageFile(ZF_DEMO_PACKAGE_PATH, &buffer, &length, entries.data(), &count, &header), 0);
  std::unique_ptr<std::uint8_t[]> owned(buffer);
  const PackageEntry entry(entries.data());
  const std::vector<std::uint8_t> image(buffer + entry.imageOffset(),
                                        buffer + entry.imageOffset() + entry.imageLength());
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "ZS03    ");
  EXPECT_EQ(Personality().InfoText(), "ZIZED-TK1202-FW-ZS03-DEMO-SIMFLASH");
}
#endif

}  // namespace
}  // namespace tk1202_test
