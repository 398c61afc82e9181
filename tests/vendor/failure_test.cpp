// Every vendor operation fails cleanly when the drive refuses, times out or
// answers with an error: its documented failure value, no output of its own.
#include <string>

#include "device/authorize.h"
#include "device/nvme_vendor.h"
#include "device/sector_protocol.h"
#include "device/std_download.h"
#include "device/vendor_channel.h"
#include "vendor_fixture.h"

namespace vendor_test {
namespace {

// Each entry describes one vendor operation to run against every interface in kinds, on a drive
// opened as controllerType.
struct Operation {
  const char* name;
  std::vector<std::uint8_t> kinds;
  std::uint8_t controllerType;
  std::function<void(DriveContext*)> prepare;  // before any fault
  std::function<int(DriveContext*)> run;
  // A bool result is turned into 1 or 0 by the run lambda so it can be compared with this value.
  int failure;  // the documented failure value
};

// Faults: the drive refuses (ATA ABRT / NVMe status / sense), the request
// times out, or the transport reports an I/O error.
enum class FaultKind { kNone, kRefuse, kTimeout, kIoError };

// every is set so retries and fallbacks inside an operation meet the same fault. A refusal sets
// the drive's error in every form (ATA abort, NVMe status, sense, SRB code), so one fault serves
// any transport. kNone would fall to the I/O error, but the test never adds a fault for it.
sim::Fault MakeFault(FaultKind kind) {
  sim::Fault f;
  f.every = true;
  switch (kind) {
    case FaultKind::kRefuse:
      f.ataError = sim::kAtaErrorAbort;
      f.nvmeStatus = sim::kNvmeInvalidField;
      f.sense = sim::Sense{0x05, 0x24, 0x00};
      f.srbReturnCode = 1;
      break;
    case FaultKind::kTimeout:
      f.winError = platform::kErrorSemTimeout;
      break;
    default:
      f.winError = platform::kErrorIoDevice;
      break;
  }
  return f;
}

// Zero-filled scratch space for reads. Writes use Image instead, so the drive receives real code.
std::vector<std::uint8_t> Buffer(std::size_t size) { return std::vector<std::uint8_t>(size, 0); }

const std::vector<std::uint8_t> kAtaKinds = {IF_SAT, IF_ATA};
const std::vector<std::uint8_t> kNvmeKinds = {IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE,
                                              IF_NVME_IRST};
const std::vector<std::uint8_t> kAllKinds = {IF_SAT,           IF_ATA,         IF_NVME_STORAGE,
                                             IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST};

// A function-local static, so FailureCase can keep pointers to its entries for the whole test run.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"SendVendorCmd", kAllKinds, 14, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         // Each buffer lives inside its lambda and so lasts for exactly the one call.
         return SendVendorCmd(c, {.command = 0xFC, .subCode = 0xA1, .buffer = b.data(), .sectors = 1});
       },
       0},
      {"VendorRequest", kAllKinds, 14, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         VendorRequestHeader r;
         r.code = kRequestFlashId;
         return VendorRequest(c, r, b.data(), 512, nullptr);
       },
       0},
      {"GetFirmwareInfo", kAllKinds, 2, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(4096);
         return GetFirmwareInfo(c, b.data(), 4096);
       },
       0},
      {"GetFlashId", kAllKinds, 10, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return GetFlashId(c, b.data(), 512, nullptr);
       },
       0},
      {"GetFlashParam", kAllKinds, 2, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return GetFlashParam(c, b.data(), 512, nullptr);
       },
       0},
      {"ReadSpiCode", kAllKinds, 1, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(1024);
         return ReadSpiCode(c, b.data(), 1024);
       },
       0},
      {"SetFwRever", kAllKinds, 1, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return SetFwRever(c, b.data(), 512);
       },
       0},
      {"SetFwRever17", kAtaKinds, 17, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return SetFwRever(c, b.data(), 512);
       },
       0},
      {"ReadUpdateStatus", kAllKinds, 2, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return ReadUpdateStatus(c, b.data(), 512, 1);
       },
       0},
      {"WriteCode", kAllKinds, 12, nullptr,
       [](DriveContext* c) {
         auto b = Image(16384);
         return WriteCode(c, 0, b.data(), 16384, 0, nullptr, 0);
       },
       0},
      {"CmdAuthorize", kAllKinds, 17, nullptr, [](DriveContext* c) { return CmdAuthorize(c); }, 0},
      {"CmdAuthorize9343", kAtaKinds, 9, nullptr, [](DriveContext* c) { return CmdAuthorize9343(c); }, 2},
      {"GetCtrlInfo9343", kAtaKinds, 7, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return GetCtrlInfo9343(c, b.data(), 1);
       },
       0},
      {"VendorSectorQuery", kAtaKinds, 8, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(8192);
         return VendorSectorQuery(c, 0, 0, b.data(), 16);
       },
       0},
      {"VC_SYS_SetDeviceInfo", kAtaKinds, 8, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(76);
         return VC_SYS_SetDeviceInfo(c, b.data(), 0);
       },
       0},
      {"SetVendorFeature", kAtaKinds, 9, nullptr,
       [](DriveContext* c) { return SetVendorFeature(c, true) ? 1 : 0; }, 0},
      {"AtaIdentifySectors", kAtaKinds, 9, nullptr,
       [](DriveContext* c) {
         auto b = Buffer(512);
         return AtaIdentifySectors(c, b.data(), 1);
       },
       0},
      {"VC_STD_DownloadMicroCode", kAtaKinds, 9, nullptr,
       [](DriveContext* c) {
         auto b = Image(4096);
         return VC_STD_DownloadMicroCode(c, b.data(), 8, 0);
       },
       2},
      {"VcDownloadBlock", kNvmeKinds, 14, nullptr,
       [](DriveContext* c) {
         auto b = Image(4096);
         return VcDownloadBlock(c, b.data(), 8, 0x3FF, 0);
       },
       0},
      {"VcFwCommit", kNvmeKinds, 14,
       [](DriveContext* c) {
         auto b = Image(4096);
         // A download done before the fault is added, so the following commit has something to
         // commit and fails only because of the fault.
         VcDownloadBlock(c, b.data(), 8, 0x3FF, 0);
       },
       [](DriveContext* c) { return VcFwCommit(c, 0, 1, 3); }, 0},
      {"VcDownloadCode", kNvmeKinds, 10, nullptr,
       [](DriveContext* c) {
         auto b = Image(4096);
         return VcDownloadCode(c, b.data(), 4096, 0, nullptr);
       },
       0},
      {"NvmeWriteCode", kNvmeKinds, 6, nullptr,
       [](DriveContext* c) {
         auto b = Image(4096);
         return NvmeWriteCode(c, b.data(), 4096, 0, 2, true, nullptr);
       },
       0},
      {"DownloadScanCode", kAllKinds, 14, nullptr,
       [](DriveContext* c) {
         auto b = Image(16384);
         return DownloadScanCode(c, b.data(), 16384, {}, true, 0);
       },
       0},
      {"FwCommit", kAllKinds, 14,
       [](DriveContext* c) {
         auto b = Image(4096);
         DownloadScanCode(c, b.data(), 4096, {}, false, 0);
       },
       [](DriveContext* c) { return FwCommit(c, c->interfaceKind == IF_NVME_STORAGE ? 9 : 25, 1, nullptr); },
       0},
  };
  return ops;
}

struct FailureCase {
  const Operation* op;
  std::uint8_t kind;
  FaultKind fault;
};

std::string CaseName(const FailureCase& c) {
  // Indexed by the FaultKind value, so the order must follow the enum's declaration; e.g. kTimeout
  // is 2 and gives "timeout".
  static const char* const kFaults[] = {"baseline", "refused", "timeout", "ioerror"};
  return std::string(c.op->name) + "_" + KindName(c.kind) + "_" + kFaults[static_cast<int>(c.fault)];
}

// Refusals only where the transport hands them to the host: the direct ATA
// pass-through and the Intel RST and plain storage commands do not look at
// the drive's status (the transport's own rules), so there a refusal shows
// as success.
bool RefusalVisible(const Operation& op, std::uint8_t kind) {
  const std::string name = op.name;
  // An operation left out of this list loses its refused case on IF_ATA without notice.
  const bool usesTaskfileForm = name == "CmdAuthorize9343" || name == "GetCtrlInfo9343" ||
                                name == "VendorSectorQuery" || name == "VC_SYS_SetDeviceInfo" ||
                                name == "SetVendorFeature" || name == "AtaIdentifySectors" ||
                                name == "VC_STD_DownloadMicroCode";
  switch (kind) {
    case IF_ATA:
      return usesTaskfileForm;
    case IF_NVME_IRST:
      return name == "DownloadScanCode" || name == "FwCommit";
    case IF_NVME_STORAGE:
      return name == "DownloadScanCode" || name == "FwCommit";
    default:
      return true;
  }
}

// Every operation is crossed with each of its interfaces and the four fault kinds, skipping
// refusals the transport hides. CmdAuthorize9343 on IF_ATA yields 4 cases and ReadSpiCode on
// IF_ATA yields 3.
std::vector<FailureCase> AllCases() {
  std::vector<FailureCase> cases;
  for (const Operation& op : Operations()) {
    for (std::uint8_t kind : op.kinds) {
      for (FaultKind f : {FaultKind::kNone, FaultKind::kRefuse, FaultKind::kTimeout, FaultKind::kIoError}) {
        if (f == FaultKind::kRefuse && !RefusalVisible(op, kind)) continue;
        cases.push_back({&op, kind, f});
      }
    }
  }
  return cases;
}

// GoogleTest finds this by argument lookup and prints the case name in failure messages, not the
// raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << CaseName(c); }

class FailureTest : public VendorDriveTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsWithItsValueAndPrintsNothing) {
  const FailureCase& c = GetParam();
  sim::VendorConfig config;
  config.legacyCommands = true;
  config.sectorProtocol = true;
  // Legacy and sector commands are both on, so one drive answers every operation. The 6-byte name
  // is DI9343 for type 7 and ZO1102 for any other type.
  std::memcpy(config.ctrlInfoText.data(), c.op->controllerType == 7 ? "DI9343" : "ZO1102", 6);
  config.spiCode = Image(1024);
  Open(c.kind, c.op->controllerType, config);
  // Vendor mode is forced open so operations that need it reach the drive, and prepare runs before
  // the fault is added so its setup succeeds.
  vendor_->SetVendorMode(true);
  if (c.op->prepare) c.op->prepare(&ctx_);
  if (c.fault != FaultKind::kNone) sim_.AddFault(MakeFault(c.fault));

  // -1 is never a failure value, so a run that somehow did not set result cannot pass a faulted
  // case.
  int result = -1;
  const std::string printed = StdoutOf([&] { result = c.op->run(&ctx_); });
  if (c.fault == FaultKind::kNone) {
    // Without a fault the result must differ from the failure value, which proves the failing
    // cases are caused by the fault.
    EXPECT_NE(result, c.op->failure);
  } else {
    EXPECT_EQ(result, c.op->failure);
  }
  // Nothing may be printed on the way, whether the operation succeeds or fails.
  EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Operations, FailureTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace vendor_test
