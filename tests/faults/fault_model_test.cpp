// Whole runs of the program against rehearsed updates with faults: a fault
// with nth=k hits the k-th request of the trace, faults after the drive
// acted never end in a false success, and the fault matrix's findings stay
// fixed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/fault_run.h"

namespace faultrun {
namespace {

rehearsal::Rehearsal Named(const std::string& name) {
  for (rehearsal::Rehearsal& r : rehearsal::All())
    if (r.name == name) return r;
  ADD_FAILURE() << "no rehearsal " << name;
  return {};
}

// The "ioctl" lines of a wire trace, each as its code and its outcome
// (direct data buffers move from run to run, so the request blocks are not
// compared).
std::vector<std::string> IoctlLines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"ev\":\"ioctl\"") == std::string::npos) continue;
    const std::size_t code = line.find("\"code\":"), ret = line.find(",\"ret\":");
    lines.push_back(line.substr(code, 19) + line.substr(ret));
  }
  return lines;
}

class FaultRunTest : public testing::TestWithParam<const char*> {
 protected:
  Runner runner_;
};

// Over a clean run's trace, nth=k fails exactly the k-th ioctl line; the
// lines before it are the clean run's. The rehearsals include requests the
// driver refuses before decoding a command (the property query on a RST
// drive) and IOCTL_SCSI_GET_ADDRESS.
TEST_P(FaultRunTest, NthHitsTheKthIoctlOfTheTrace) {
  const rehearsal::Rehearsal r = Named(GetParam());
  std::ostringstream cleanTrace;
  const Outcome clean = runner_.Run(r, {}, &cleanTrace);
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  const std::vector<std::string> cleanLines = IoctlLines(cleanTrace.str());
  ASSERT_EQ(cleanLines.size(), clean.ioctls);
  for (std::size_t k = 1; k <= cleanLines.size(); ++k) {
    std::ostringstream trace;
    const Outcome o = runner_.Run(r, {"nth=" + std::to_string(k) + ",win=31"}, &trace);
    const std::vector<std::string> lines = IoctlLines(trace.str());
    ASSERT_GE(lines.size(), k) << k;
    for (std::size_t i = 0; i + 1 < k; ++i) EXPECT_EQ(lines[i], cleanLines[i]) << k;
    EXPECT_TRUE(lines[k - 1].ends_with("\"ok\":false,\"err\":31}")) << k << ": " << lines[k - 1];
    EXPECT_EQ(Check(clean, o), "") << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Rehearsals, FaultRunTest, testing::Values("tk1202-irst", "dm1120-sat", "dl1079-ata"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

struct AfterCase {
  const char* rehearsal;
  const char* fault;
};

// The drive stored a chunk (or took the activation) and the host saw an
// error: the run sends it again and succeeds with the exact image, or fails
// and says so; never a success line over another image.
TEST(FaultAfterTheDrive, NoFalseSuccess) {
  const AfterCase cases[] = {
      {"tk1202-storage", "kind=storage-fw-download,nth=2,after,win=1117"},
      {"tk1202-storage", "kind=storage-fw-activate,after,win=1117"},
      {"tk1202-miniport", "nvme=0x11,nth=2,after,nvme_status=0x6"},
      {"tk1202-irst", "nvme=0xC1,nth=3,after,srb=1"},
      {"tk1202-bridge-vendor", "transport=bridge,nth=20,after,sense=4/44/0"},
      {"dm1120-ata", "ata=0xFD,nth=4,after,ata_error=0x04"},
      {"dm1120-sat", "ata=0xFD,nth=6,after,win=1117"},
      {"di9343-sat", "nth=30,after,ata_error=0x04"},
      {"dl1079-ata", "ata=0xFD,features=0x8C,nth=2,after,ata_error=0x04"},
      {"dl1079-sat", "ata=0xFD,features=0x8C,nth=4,after,win=1117"},
  };
  Runner runner;
  for (const AfterCase& c : cases) {
    const rehearsal::Rehearsal r = Named(c.rehearsal);
    const Outcome clean = runner.Run(r, {});
    const Outcome o = runner.Run(r, {c.fault});
    EXPECT_TRUE(o.faultFired) << c.rehearsal << " " << c.fault << "\n" << o.output;
    EXPECT_EQ(Check(clean, o), "") << c.rehearsal << " " << c.fault << "\n" << o.output;
  }
}

// Findings of the fault matrix, kept as cases: a "IntelNvm" request the
// RST driver refuses (SRB ReturnCode 1) was taken as delivered, and the
// drive ended up running an image with a chunk missing.
TEST(FaultMatrixFindings, RefusedRstRequestIsNoSuccess) {
  const rehearsal::Rehearsal r = Named("tk1202-irst");
  Runner runner;
  const Outcome clean = runner.Run(r, {});
  for (int k : {13, 21, 25, 27}) {
    const Outcome o = runner.Run(r, {"nth=" + std::to_string(k) + ",srb=1"});
    EXPECT_EQ(Check(clean, o), "") << k << "\n" << o.output;
  }
}

}  // namespace
}  // namespace faultrun

namespace faultrun {
namespace {

struct KeyCase {
  const char* rehearsal;
  const char* keys;  // sim::ParseDriveConfig text added to the target drive
  int exitCode;
  const char* line;  // what the family's procedure prints about it
};

// The drive keys of the vendor state, each on a rehearsal whose family
// procedure reacts to it.
TEST(DriveKeys, FamilyProceduresReact) {
  const KeyCase cases[] = {
      {"dm1120-ata", "chips=2", 1, "Error:Chip total from id(2) not equal chip total from flash param("},
      {"dl1079-ata", "chips=4", 1, "Error:Chip total from id(4) not equal chip total from flash param("},
      {"dm1120-sat", "flashid=983C98B37672", 1, "Error:Chip total from id(1) not equal"},
      {"dl1079-ata", "version=V1.20.00", 1,
       "update file can not update current fw(Current fname=DL79-TLC-B27A ver=V1.20.00,"},
      {"dm1120-ata", "version=V2.0.0.0", 1, " ver=V2.0.0.0,fwRever=OLDREV01"},
      {"tk1202-storage", "version=ZS09", 1, "Current fw reversion:ZS09    \n"},
      // Bytes 11-18 of the DM1120 block: its version.
      {"dm1120-ata", "fwinfo=11:56322E302E302E30", 1, " ver=V2.0.0.0,fwRever=OLDREV01"},
      // Enciphered regions: the procedure deciphers them and updates.
      {"dm1120-ata", "enciphered=1", 0, "\rupdate fw to 1 success\n"},
      {"dm1120-ata", "updstatus=5", 1, "Error:Update code 0 error.\n"},
      {"dm1120-ata", "authrefuse", 1, "Error:Cmd Authorize error"},
      {"dl1079-sat", "authrefuse", 1, "Error:Cmd Authorize error"},
      {"di9343-ata", "authrefuse", 1, "Error:Cmd Authorize error"},
  };
  Runner runner;
  for (const KeyCase& c : cases) {
    rehearsal::Rehearsal r = Named(c.rehearsal);
    std::string error;
    ASSERT_TRUE(sim::ParseDriveConfig(c.keys, &r.drive, &error)) << error;
    const Outcome o = runner.Run(r, {});
    EXPECT_EQ(o.exitCode, c.exitCode) << c.rehearsal << " " << c.keys << "\n" << o.output;
    EXPECT_NE(o.output.find(c.line), std::string::npos) << c.rehearsal << " " << c.keys << "\n" << o.output;
  }
}

}  // namespace
}  // namespace faultrun
