// A simulated drive of the DM1120 family opened for the command set,
// packages built in memory and written to a private directory, and console
// capture.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_1120.h"
#include "sim/families/family_1120.h"
#include "tests/support/family_fixture.h"

namespace dm1120_test {

inline const char* NameOf(std::uint8_t type) {
  switch (type) {
    case 1:
      return "DM1120";
    case 2:
      return "DM1160";
    default:
      return "DM2263XT";
  }
}

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

// The drive's identity as the fixture sets it up.
inline constexpr char kFirmwareName[] = "SIMFW-DM11-B47";
inline constexpr char kIdText[] = "983C98B37672";
inline constexpr char kRunningVersion[] = "V2.1.0.0";
inline constexpr char kOldRevision[] = "OLDREV01";
inline constexpr char kNewVersion[] = "V2.2.0.0";
inline constexpr char kNewRevision[] = "NEWREV02";

// A main code image of the family for `type`.
inline std::vector<std::uint8_t> MainImage(std::uint8_t type, std::size_t size = 70000,
                                           const std::string& version = kNewVersion,
                                           const std::string& revision = kNewRevision,
                                           std::uint32_t fill = 7) {
  return sim::MakeDm1120Image(size, NameOf(type), version, revision, fill);
}

// Filler bytes; an SPI code starts with its marker "DMSP".
inline std::vector<std::uint8_t> Filler(std::size_t size, std::uint32_t fill) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = fill;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return data;
}
inline std::vector<std::uint8_t> SpiCode(std::size_t size = 20000) {
  auto data = Filler(size, 11);
  std::memcpy(data.data(), "DMSP", 4);
  return data;
}
inline std::vector<std::uint8_t> SecondCode(std::size_t size = 40000) { return Filler(size, 23); }

// `data` zero-padded to a multiple of `unit`.
inline std::vector<std::uint8_t> PaddedTo(std::vector<std::uint8_t> data, std::size_t unit) {
  data.resize((data.size() + unit - 1) / unit * unit, 0);
  return data;
}

// An entry that fits the fixture's drive of `type`.
inline EntryDefinition FamilyEntry(std::uint8_t type, std::vector<std::uint8_t> mainCode,
                                   std::uint8_t standardPath = 0) {
  EntryDefinition entry;
  entry.ctrlName = NameOf(type);
  entry.flashNames = kFirmwareName;
  entry.flashIdText = kIdText;
  entry.versionNames = {"V2.0.0.0", "v2.1.0.0"};
  entry.chipCount = 4;
  entry.haveSpi = 0;
  entry.targetVersion = kNewVersion;
  entry.newFwRever = kNewRevision;
  entry.standardPath = standardPath;
  entry.sections[0].data = std::move(mainCode);
  return entry;
}

// Progress of a successful package update.
inline const char kProgressAll[] =
    "update progress: 10%\rupdate progress: 40%\rupdate progress: 50%\rupdate progress: 80%\rupdate "
    "progress: "
    "100%\n";

class Dm1120Test : public family_test::DriveTest<CPrivateCmd1120, sim::Dm1120Personality> {
 protected:
  Dm1120Test() : DriveTest("zf_dm1120_") {}

  // Drive 1 of controller `type`, reachable through `transports`, running
  // a family image of version V2.1.0.0 and revision OLDREV01.
  sim::Drive& AddDrive(std::uint8_t type, std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c =
        DriveOne(NameOf(type), type == 1 ? sim::Bus::kAta : sim::Bus::kNvme, std::move(transports));
    c.runningImage = sim::MakeDm1120Image(6000, NameOf(type), kRunningVersion, kOldRevision, 3);
    return Plug(std::move(c), adjust);
  }

 public:
  // Also for the arrange steps of table-driven cases.
  void ChangeIdentity(const std::function<void(sim::Dm1120Identity&)>& change) {
    sim::Dm1120Identity id = Personality().Identity();
    change(id);
    Personality().SetIdentity(*drive_, id);
  }

 protected:
  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t type) { OpenDrive(kind, type, NameOf(type), type == 1 ? 0 : 3); }

  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint8_t flag) {
    return ImageUpdate(image, 0, flag);
  }

  // The code sections in the order their first bytes reached the drive
  // through the vendor code writes (request 20h: parameter 1 main code, 0
  // second part, 2 SPI code; NVMe code write: image type 1 second part,
  // type 2 main or SPI code by its marker).
  std::vector<int> SectionOrder() const {
    std::vector<int> order;
    auto note = [&](int section) {
      if (order.empty() || order.back() != section) order.push_back(section);
    };
    for (const sim::DecodedCommand& c : drive_->Commands()) {
      if (!c.success) continue;
      const bool requestWrite = c.kind == sim::CommandKind::kAtaTaskfile
                                    ? c.ata.command == 0xFD && c.ata.SubCode() == 0x50
                                    : c.hasNvme && c.NvmeOpcode() == 0xFD && c.Cdw(15) == 0x50;
      if (requestWrite && c.dataToDevice.size() >= 512 && c.dataToDevice[0] == 0x20) {
        const std::uint8_t param = c.dataToDevice[1];
        note(param == 1 ? 0 : param == 0 ? 1 : 2);
      }
      if (c.hasNvme && c.NvmeOpcode() == 0xC1 && c.Cdw(12) == 0x80000088u && c.dataToDevice.size() >= 4) {
        const std::uint32_t imageType = (c.Cdw(13) >> 16) & 7;
        if (imageType == 1)
          note(1);
        else if ((c.Cdw(13) & 0xFFFF) == 0)
          note(std::memcmp(c.dataToDevice.data(), "DMSP", 4) == 0 ? 2 : 0);
      }
    }
    return order;
  }
};

}  // namespace dm1120_test
